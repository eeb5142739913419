#ifndef QEL_UTILS_ESCAPETEXT_H_
#define QEL_UTILS_ESCAPETEXT_H_

#include <stddef.h>

#include <string>

namespace qel {

// Appends the raw bytes of a name or path read from the system to `out`,
// with line feeds and carriage returns written as the mount table writes
// them ("\012", "\015"), so no name can start a line of its own.
void appendEscaped(std::string& out, const char* text, size_t size);
void appendEscaped(std::string& out, const std::string& text);

}  // namespace qel

#endif  // QEL_UTILS_ESCAPETEXT_H_
