#include "object/TObjectDataBuffer.h"

#include <exception>

#include "utils/QelLog.h"

namespace qel {

TObjectDataBuffer::TObjectDataBuffer(uint32_t code, const std::string& type,
                                     const std::string& description, int32_t taskId)
    : TObject(code, type, description, taskId), changed(false), server(kServerHeuristic) {}

TObjectDataBuffer::~TObjectDataBuffer() {}

int TObjectDataBuffer::run(TObserverPtr& observer, TErrorList& errors) {
    // Released however the run ends, also by an exception of the sender;
    // clear() would keep the memory.
    struct Release {
        std::string* buffer;
        ~Release() {
            if (buffer != nullptr) {
                std::string().swap(*buffer);
            }
        }
    } release{nullptr};
    if (!check(observer, errors)) {
        return -1;
    }
    release.buffer = &buffer;
    if (!isChanged()) {
        return 0;
    }
    return sendData(observer, errors) ? 0 : -1;
}

bool TObjectDataBuffer::check(TObserverPtr& observer, TErrorList& errors) {
    const std::string oldHash = hash;
    bool read = false;
    // Whatever a reader meets (a vanished proc root, an allocation failure)
    // fails this run only; the cycle and its report go on.
    try {
        read = readIntoBuffer(observer, errors);
    } catch (const std::exception& e) {
        QEL_WARN("Exception " << e.what() << " while reading " << type);
    }
    if (!read) {
        changed = false;
        return false;
    }
    setHash(buffer);
    changed = hash != oldHash;
    QEL_DEBUG("[" << type << "] old_hash:" << oldHash << " new_hash:" << hash);
    return true;
}

bool TObjectDataBuffer::isChanged() {
    return changed;
}

bool TObjectDataBuffer::sendData(TObserverPtr& observer, TErrorList& errors) {
    if (!observer) {
        return false;
    }
    if (observer->send(this, errors, server)) {
        return true;
    }
    setHash(std::string());
    return false;
}

const std::string& TObjectDataBuffer::getData() {
    return buffer;
}

}  // namespace qel
