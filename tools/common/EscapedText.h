// Text of a record printed on one line by the tools: backslash, line feed,
// carriage return and tab written as \\, \n, \r and \t.
#ifndef QEL_TOOLS_ESCAPEDTEXT_H_
#define QEL_TOOLS_ESCAPEDTEXT_H_

#include <string>

namespace qeltools {

std::string escapedText(const std::string& text);

}  // namespace qeltools

#endif  // QEL_TOOLS_ESCAPEDTEXT_H_
