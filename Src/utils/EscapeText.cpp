#include "utils/EscapeText.h"

#include <stdint.h>

namespace qel {

namespace {

// What a byte costs: the bytes it gains in a JSON string of the client
// (a backslash before '"', '\\', '\b', '\f', '\n', '\r', '\t'; "\u00XX"
// for the other control bytes), or kOctal for the bytes written as an
// octal escape here.
const uint8_t kOctal = 0xFF;

struct ByteTable {
    uint8_t cost[256];
};

constexpr ByteTable makeTable() {
    ByteTable table{};
    for (int c = 0; c < 0x20; ++c) {
        table.cost[c] = 5;
    }
    table.cost[static_cast<unsigned char>('\b')] = 1;
    table.cost[static_cast<unsigned char>('\f')] = 1;
    table.cost[static_cast<unsigned char>('\t')] = 1;
    table.cost[static_cast<unsigned char>('"')] = 1;
    table.cost[static_cast<unsigned char>('\n')] = kOctal;
    table.cost[static_cast<unsigned char>('\r')] = kOctal;
    table.cost[static_cast<unsigned char>('\\')] = kOctal;
    return table;
}

constexpr ByteTable kTable = makeTable();

}  // namespace

size_t appendEscaped(std::string& out, const char* text, size_t size) {
    const char* end = text + size;
    const char* run = text;
    size_t growth = 0;
    for (const char* p = text; p != end; ++p) {
        const uint8_t cost = kTable.cost[static_cast<unsigned char>(*p)];
        if (cost == 0) {
            continue;
        }
        if (cost != kOctal) {
            growth += cost;
            continue;
        }
        out.append(run, static_cast<size_t>(p - run));
        const unsigned char c = static_cast<unsigned char>(*p);
        const char escape[4] = {'\\', static_cast<char>('0' + (c >> 6)),
                                static_cast<char>('0' + ((c >> 3) & 7)),
                                static_cast<char>('0' + (c & 7))};
        out.append(escape, sizeof(escape));
        // The escape's own backslash is doubled in JSON.
        growth += 1;
        run = p + 1;
    }
    out.append(run, static_cast<size_t>(end - run));
    return growth;
}

size_t appendEscaped(std::string& out, const std::string& text) {
    return appendEscaped(out, text.data(), text.size());
}

size_t jsonEscapeGrowth(const char* text, size_t size) {
    size_t growth = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t cost = kTable.cost[static_cast<unsigned char>(text[i])];
        // Unescaped, the three octal-escaped bytes gain one byte each.
        growth += cost == kOctal ? 1 : cost;
    }
    return growth;
}

}  // namespace qel
