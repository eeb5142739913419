/*
 * Copies text into an escaped form with one scanner behind both public functions, which differ
 * only in whether a backslash is doubled. Printable ASCII is copied, line feed, carriage return
 * and tab get short escapes, and bytes from 0x80 up are checked as UTF-8, then copied as a whole
 * sequence or written in hex.
 */
#include "TerminalText.h"

namespace qeltools {

namespace {

// Length of the well-formed UTF-8 sequence at text[i] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t sequenceLength(const std::string& text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    // 0xc0 and 0xc1 could only start overlong forms, so the range begins at 0xc2. Stray
    // continuation bytes and 0xf5 upward match no range and give 0.
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        // Some lead bytes narrow the range of the second byte only: 0xe0 0x80 would be overlong,
        // and 0xed 0xa0 would begin a surrogate.
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // The caller keeps i below text.size(), so the subtraction cannot wrap. A sequence cut off by
    // the end of the text counts as malformed.
    if (text.size() - i < length) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf)) {
            return 0;
        }
    }
    return length;
}

void appendHex(std::string& out, unsigned char c) {
    static const char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
}

std::string escaped(const std::string& text, bool doubleBackslash) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            if (c == '\\' && doubleBackslash) {
                out += "\\\\";
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        default: break;
        }
        // The remaining control bytes and 0x7f get length 0 and so take the hex path below.
        const size_t length = c >= 0x80 ? sequenceLength(text, i) : 0;
        const bool c1Control =
            length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        // A malformed sequence uses up one byte and scanning resumes at the next, so 0xe2 0x41
        // gives \xe2 and then A. A C1 control is well formed, so both of its bytes are written in
        // hex.
        if (length == 0 || c1Control) {
            const size_t end = c1Control ? i + 2 : i + 1;
            for (; i < end; ++i) {
                appendHex(out, static_cast<unsigned char>(text[i]));
            }
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

}  // namespace

std::string terminalText(const std::string& text) {
    return escaped(text, true);
}

std::string terminalJson(const std::string& json) {
    return escaped(json, false);
}

}  // namespace qeltools
