#include "utils/JsonText.h"

namespace qel {

void appendJsonString(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        // Where char is signed, 0xC3 would be negative, pass the `< 0x20` test and index kHex out
        // of range.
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

size_t jsoncppQuotedSize(std::string_view text) {
    // The rules of jsoncpp's valueToQuotedStringN without emitUTF8: a lead
    // byte takes as many bytes as it announces (without checking that they
    // continue it) when that many are left, else one, and the code point is
    // one escape, or two (a surrogate pair) above the basic plane.
    size_t size = 2;
    const size_t end = text.size();
    for (size_t i = 0; i < end; ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '"':
            case '\\':
            case '\b':
            case '\f':
            case '\n':
            case '\r':
            case '\t':
                size += 2;
                continue;
            default:
                break;
        }
        if (byte < 0x20) {
            size += 6;
        } else if (byte < 0x80) {
            size += 1;
        } else if (byte < 0xE0) {
            // Stray continuation bytes land here too: 0x80 followed by 'A' counts 6 for both.
            if (end - i >= 2) {
                ++i;
            }
            size += 6;
        } else if (byte < 0xF0) {
            if (end - i >= 3) {
                i += 2;
            }
            size += 6;
        } else if (byte < 0xF8) {
            // A cut-off sequence advances one byte only: a final F0 9F 98 counts 12, 6 for F0 and
            // 6 for 9F, which takes 98 along.
            if (end - i < 4) {
                size += 6;
                continue;
            }
            const unsigned int codePoint =
                ((byte & 0x07u) << 18) |
                ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
                ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) |
                (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
            i += 3;
            // F0 9F 98 80 gives 0x1F600, so 12; the overlong F0 80 80 80 gives 0, so 6.
            size += codePoint < 0x10000 ? 6 : 12;
        } else {
            size += 6;
        }
    }
    return size;
}

void appendJsonStringArray(std::string& out, const std::list<std::string>& texts) {
    out += '[';
    // The comma precedes each text but the first, so an empty list gives [].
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
