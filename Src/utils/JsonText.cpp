#include "utils/JsonText.h"

namespace qel {

void appendJsonString(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void appendJsonStringArray(std::string& out, const std::list<std::string>& texts) {
    out += '[';
    bool first = true;
    for (const std::string& text : texts) {
        if (!first) {
            out += ',';
        }
        first = false;
        appendJsonString(out, text);
    }
    out += ']';
}

}  // namespace qel
