#include "object/TObject.h"

#include <vector>

#include "utils/sha256.h"

namespace qel {

TObject::TObject(uint32_t code, const std::string& type, const std::string& description,
                 int32_t taskId)
    : type(type), description(description), code(code), taskId(taskId) {
    setHash(std::string());
}

TObject::~TObject() {}

int TObject::run(TObserverPtr& observer, TErrorList& errors) {
    if (!check(observer, errors)) {
        return -1;
    }
    if (!isChanged()) {
        return 0;
    }
    return sendData(observer, errors) ? 0 : -1;
}

std::string TObject::getHash() {
    return hash;
}

void TObject::setHash(const std::string& text) {
    // Every object starts with, and falls back to, the hash of no data.
    static const std::string kEmptyHash = [] {
        std::vector<unsigned char> digest;
        return genSha256(std::string(), digest) ? bytesToHex(digest) : std::string();
    }();
    if (text.empty()) {
        hash = kEmptyHash;
        return;
    }
    std::vector<unsigned char> digest;
    if (genSha256(text, digest)) {
        hash = bytesToHex(digest);
    } else {
        hash.clear();
    }
}

std::string TObject::joinList(const std::list<std::string>& items) {
    if (items.empty()) {
        return "<empty list>";
    }
    std::string joined;
    for (const std::string& item : items) {
        joined += item;
        joined += ' ';
    }
    return joined;
}

}  // namespace qel
