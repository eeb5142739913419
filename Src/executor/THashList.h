#ifndef QEL_EXECUTOR_THASHLIST_H_
#define QEL_EXECUTOR_THASHLIST_H_

#include <pthread.h>
#include <stdint.h>

#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

namespace qel {

// The hash texts of contents the remote service has already accepted, so
// the same content is not checked again.  Holds at most `capacity` entries:
// a full list keeps its first entries and records no more.  Threads may
// share it: look-ups take a shared lock, additions an exclusive one.
class THashList {
public:
    explicit THashList(uint32_t capacity);
    virtual ~THashList();

    // Whether `hash` is stored (byte comparison; letter case matters).
    // Throws std::exception when the lock cannot be taken.
    bool contains(const std::string& hash);
    // Stores a copy of `hash` unless the list is full.  Throws
    // std::exception when the lock cannot be taken.
    void add(const std::string& hash);

private:
    pthread_rwlock_t lock;
    std::list<std::string> hashes;
    uint32_t capacity;

    THashList(const THashList&) = delete;
    THashList& operator=(const THashList&) = delete;
};

typedef boost::shared_ptr<THashList> THashListPtr;

}  // namespace qel

#endif  // QEL_EXECUTOR_THASHLIST_H_
