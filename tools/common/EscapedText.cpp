/*
 * Builds the escaped copy in one pass. Bytes outside the four cases, other control bytes included,
 * are copied unchanged; doubling the backslash keeps a typed \n apart from a real line feed.
 */
#include "EscapedText.h"

namespace qeltools {

std::string escapedText(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': result += "\\\\"; break;
        case '\n': result += "\\n"; break;
        case '\r': result += "\\r"; break;
        case '\t': result += "\\t"; break;
        default: result += c; break;
        }
    }
    return result;
}

}  // namespace qeltools
