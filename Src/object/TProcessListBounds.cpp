#include "object/TProcessListBounds.h"

#include "utils/JsonText.h"

namespace qel {

const char TProcessListBounds::kCutMarker[] = "<cut>";

TProcessListBounds::TProcessListBounds() : left(kListCeiling), cuts(0) {}

void TProcessListBounds::cutAtCap(std::string& text) {
    text += kCutMarker;
    ++cuts;
}

void TProcessListBounds::charge(std::string& text, bool counted) {
    const size_t size = jsoncppQuotedSize(text);
    if (size <= kSmallField) {
        return;
    }
    if (size <= left) {
        left -= size;
        return;
    }
    // Swapped, not assigned, so that the field's memory goes too.
    std::string(kCutMarker).swap(text);
    if (!counted) {
        ++cuts;
    }
}

}  // namespace qel
