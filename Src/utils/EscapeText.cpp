#include "utils/EscapeText.h"

namespace qel {

void appendEscaped(std::string& out, const char* text, size_t size) {
    const char* end = text + size;
    for (const char* p = text; p != end; ++p) {
        if (*p == '\n') {
            out += "\\012";
        } else if (*p == '\r') {
            out += "\\015";
        } else {
            out += *p;
        }
    }
}

void appendEscaped(std::string& out, const std::string& text) {
    appendEscaped(out, text.data(), text.size());
}

}  // namespace qel
