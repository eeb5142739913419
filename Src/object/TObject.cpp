#include "object/TObject.h"

#include <vector>

#include "utils/sha256.h"

namespace qel {

namespace {

// The hash text of no data, with which every object starts and to which it
// falls back.  Constant-initialised and never destroyed: a cycle may still
// set hashes while the host process exits and tears its static objects down.
constexpr char kEmptyHash[] = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

}  // namespace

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
