// Writing texts as JSON strings by hand, for the settings writers, and
// measuring them as jsoncpp's writers write them.
#ifndef QEL_UTILS_JSONTEXT_H_
#define QEL_UTILS_JSONTEXT_H_

#include <stddef.h>

#include <list>
#include <string>
#include <string_view>

namespace qel {

// Appends `text` to `out` as a JSON string in double quotation marks.  The
// quotation mark, the backslash and bytes below 0x20 are escaped; every
// other byte, 0x80 and above too, is copied unchanged, so that any path
// reads back byte for byte through the library's own JSON reader.
void appendJsonString(std::string& out, const std::string& text);

// Appends `texts` as a JSON array of such strings, without blanks.
void appendJsonStringArray(std::string& out, const std::list<std::string>& texts);

// The size of `text` as jsoncpp's writers give it as a JSON string, the two
// quotation marks included: control bytes and every character from 0x80 on
// are written as \u escapes (a byte that starts no valid UTF-8 sequence as
// one U+FFFD escape), so that one byte may take six.  Lets a bound be kept
// before the text is written.
size_t jsoncppQuotedSize(std::string_view text);

}  // namespace qel

#endif  // QEL_UTILS_JSONTEXT_H_
