#include "executor/TServiceTexts.h"

#include "utils/sha256.h"

namespace qel {

const char TServiceTexts::kCutMarker[] = "<cut>";

bool TServiceTexts::bound(std::string& text) {
    if (text.size() <= kMaxTextBytes) {
        return false;
    }
    std::vector<unsigned char> digest;
    std::string replacement = genSha256(text, digest) ? bytesToHex(digest) : kCutMarker;
    // Swapped, so that the long text's memory goes at once.
    replacement.swap(text);
    return true;
}

std::string TServiceTexts::join(const std::vector<std::string>& texts, bool& cut) {
    size_t total = 0;
    for (const std::string& text : texts) {
        total += text.size() + 1;
    }
    cut = total > kMaxJoinedBytes + 1;
    // Room for ":" and the marker after the last text that fits.
    const size_t room = cut ? kMaxJoinedBytes - (sizeof(kCutMarker) - 1) - 1 : kMaxJoinedBytes;
    std::string joined;
    joined.reserve(cut ? kMaxJoinedBytes : (total > 0 ? total - 1 : 0));
    size_t count = 0;
    for (const std::string& text : texts) {
        const size_t separator = count == 0 ? 0 : 1;
        if (joined.size() + separator + text.size() > room) {
            break;
        }
        if (separator != 0) {
            joined += ':';
        }
        joined += text;
        ++count;
    }
    if (cut) {
        if (count > 0) {
            joined += ':';
        }
        joined += kCutMarker;
    }
    return joined;
}

}  // namespace qel
