#ifndef QEL_UTILS_ESCAPETEXT_H_
#define QEL_UTILS_ESCAPETEXT_H_

#include <stddef.h>

#include <string>

namespace qel {

// Appends the raw bytes of a name or path read from the system to `out`,
// with line feeds, carriage returns and backslashes written as the mount
// table writes its escapes, in octal ("\012", "\015", "\134"), so no name
// can start a line of its own and every escaped text decodes to one name.
// Blanks, tabs and every other byte are appended as they are.
//
// Returns how many bytes the appended text gains when the service client
// writes it as a JSON string (quote, backslash and control bytes escaped,
// every other byte as it is), so that callers can count a text as it goes
// on the wire without a second pass over it.
size_t appendEscaped(std::string& out, const char* text, size_t size);
size_t appendEscaped(std::string& out, const std::string& text);

// The bytes a text written as it is (not escaped) gains as a JSON string of
// the service client; 1 for a line feed, 5 for most other control bytes.
size_t jsonEscapeGrowth(const char* text, size_t size);

}  // namespace qel

#endif  // QEL_UTILS_ESCAPETEXT_H_
