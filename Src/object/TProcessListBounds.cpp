#include "object/TProcessListBounds.h"

#include "utils/JsonText.h"

namespace qel {

const char TProcessListBounds::kCutMarker[] = "<cut>";

TProcessListBounds::TProcessListBounds(bool ancestors)
    : othersBudget(ancestors ? kListCeiling - kAncestorShare : kListCeiling),
      charged(0),
      cuts(0) {}

void TProcessListBounds::cutAtCap(std::string& text) {
    text += kCutMarker;
    ++cuts;
}

void TProcessListBounds::charge(std::string& text, bool counted) {
    chargeTo(others, othersBudget, text, counted);
}

void TProcessListBounds::chargeAncestors(std::string& text, bool counted) {
    chargeTo(ancestors, kListCeiling - others.used, text, counted);
}

void TProcessListBounds::chargeTo(Share& share, size_t budget, std::string& text,
                                  bool counted) {
    const size_t size = jsoncppQuotedSize(text);
    if (size <= kSmallField) {
        return;
    }
    // Every field held is at most the new one's size after one larger field
    // gave way: that one alone frees more than the new one takes.
    if (share.used + size > budget && !share.fields.empty() &&
        share.fields.top().size > size) {
        const Field largest = share.fields.top();
        share.fields.pop();
        share.used -= largest.size;
        cut(*largest.text, largest.counted);
    }
    if (share.used + size > budget) {
        cut(text, counted);
        return;
    }
    share.used += size;
    share.fields.push(Field{size, charged++, &text, counted});
}

void TProcessListBounds::cut(std::string& text, bool counted) {
    // Swapped, not assigned, so that the field's memory goes too.
    std::string(kCutMarker).swap(text);
    if (!counted) {
        ++cuts;
    }
}

}  // namespace qel
