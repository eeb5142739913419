/*
 * Keeps a bounded list of texts behind a read-write lock; a look-up compares entry by entry from
 * the front, so its cost grows with the list.
 */
#include "executor/THashList.h"

#include <exception>

namespace qel {

namespace {

// Releases the lock on every path out of a scope, exceptions included.
class Unlocker {
public:
    explicit Unlocker(pthread_rwlock_t* lock) : lock_(lock) {}
    ~Unlocker() { pthread_rwlock_unlock(lock_); }

private:
    pthread_rwlock_t* lock_;
    Unlocker(const Unlocker&) = delete;
    Unlocker& operator=(const Unlocker&) = delete;
};

}  // namespace

THashList::THashList(uint32_t capacity) : capacity(capacity) {
    if (pthread_rwlock_init(&lock, nullptr) != 0) {
        throw std::exception();
    }
}

THashList::~THashList() {
    pthread_rwlock_destroy(&lock);
}

bool THashList::contains(const std::string& hash) {
    if (pthread_rwlock_rdlock(&lock) != 0) {
        throw std::exception();
    }
    // Built only once the lock is held, so a failed lock throws without unlocking anything.
    Unlocker unlocker(&lock);
    for (const std::string& entry : hashes) {
        if (entry == hash) {
            return true;
        }
    }
    return false;
}

void THashList::add(const std::string& hash) {
    if (pthread_rwlock_wrlock(&lock) != 0) {
        throw std::exception();
    }
    Unlocker unlocker(&lock);
    // Duplicates are not looked for: adding one text twice takes two of the `capacity` places.
    if (hashes.size() < capacity) {
        hashes.push_back(hash);
    }
}

}  // namespace qel
