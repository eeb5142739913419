#ifndef QEL_OBJECT_TOBJECT_H_
#define QEL_OBJECT_TOBJECT_H_

#include <stdint.h>

#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "observer/TError.h"
#include "observer/TObserver.h"

namespace qel {

// A task's collected data: it reads the system through the observer, keeps
// the SHA-256 text of what it read and hands itself to the executor only
// when that changed.  Owned by one task and used on the worker only.
class TObject {
public:
    // `hash` starts as the SHA-256 text of the empty string, so the first
    // non-empty data always counts as a change.
    TObject(uint32_t code, const std::string& type, const std::string& description,
            int32_t taskId);
    virtual ~TObject();

    // One collection: check, then send when changed.  Returns 0 on success
    // (also when nothing changed), -1 when reading or sending failed.
    virtual int run(TObserverPtr& observer, TErrorList& errors);
    // Reads the data and updates the hash.  False when reading failed.
    virtual bool check(TObserverPtr& observer, TErrorList& errors) = 0;
    virtual bool isChanged() = 0;
    // Hands the data to the executor.  False when it was not accepted.
    virtual bool sendData(TObserverPtr& observer, TErrorList& errors) = 0;
    virtual std::string getHash();
    // The collected text, by reference: the sender reads it in place, as it
    // may be large.  Valid until the object is next run, checked or
    // destroyed.
    virtual const std::string& getData() = 0;

    // hash = SHA-256 text of `text`, or "" when it cannot be computed.
    void setHash(const std::string& text);
    const std::string& hashRef() const { return hash; }

    const std::string& getType() const { return type; }
    const std::string& getDescription() const { return description; }
    uint32_t getCode() const { return code; }
    int32_t getTaskId() const { return taskId; }
    void setTaskId(int32_t id) { taskId = id; }

    // Each element followed by one blank; "<empty list>" for no element.
    static std::string joinList(const std::list<std::string>& items);

protected:
    std::string hash;
    std::string type;
    std::string description;
    uint32_t code;
    int32_t taskId;

private:
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
};

typedef boost::shared_ptr<TObject> TObjectPtr;

}  // namespace qel

#endif  // QEL_OBJECT_TOBJECT_H_
