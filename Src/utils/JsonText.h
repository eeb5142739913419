// Writing texts as JSON strings by hand, for the settings writers.
#ifndef QEL_UTILS_JSONTEXT_H_
#define QEL_UTILS_JSONTEXT_H_

#include <list>
#include <string>

namespace qel {

// Appends `text` to `out` as a JSON string in double quotation marks.  The
// quotation mark, the backslash and bytes below 0x20 are escaped; every
// other byte, 0x80 and above too, is copied unchanged, so that any path
// reads back byte for byte through the library's own JSON reader.
void appendJsonString(std::string& out, const std::string& text);

// Appends `texts` as a JSON array of such strings, without blanks.
void appendJsonStringArray(std::string& out, const std::list<std::string>& texts);

}  // namespace qel

#endif  // QEL_UTILS_JSONTEXT_H_
