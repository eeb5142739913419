// Texts the tools print (report members, records, stored tasks) made safe
// for a terminal and for a one-line record: no byte of them can move the
// cursor, end a line, recolour or rewrite the screen.  Control bytes (0x00
// to 0x1f and 0x7f), the C1 controls written in UTF-8 (0xc2 0x80 to 0xc2
// 0x9f, which some terminals obey as escape sequences) and every byte that
// is not part of a well-formed UTF-8 sequence are written as \xHH (two
// lower-case hexadecimal digits); line feed, carriage return and tab as
// \n, \r and \t.
#ifndef QEL_TOOLS_TERMINALTEXT_H_
#define QEL_TOOLS_TERMINALTEXT_H_

#include <string>

namespace qeltools {

// A text read from outside (a report's type or message, a record of
// kov-sim, a stored task): the escapes above, and a backslash written as
// \\, so that every escape can be undone.
std::string terminalText(const std::string& text);

// A JSON text that jsoncpp wrote (members shown as they were read): the
// escapes above, but backslashes stay, since JSON writes a backslash of a
// string as \\ and knows no \x, so nothing is ambiguous.
std::string terminalJson(const std::string& json);

}  // namespace qeltools

#endif  // QEL_TOOLS_TERMINALTEXT_H_
