#ifndef QEL_OBJECT_TOBJECTDATABUFFER_H_
#define QEL_OBJECT_TOBJECTDATABUFFER_H_

#include <stdint.h>

#include <string>

#include "object/TObject.h"

namespace qel {

// A collected-data object whose data is one text buffer.  A derived class
// only fills the buffer (readIntoBuffer); change detection and sending are
// shared here.  Between runs only the hash is kept: once a run has checked
// the text (and sent it, or found it unchanged), the buffer is released, so
// a host holds no collected text between cycles.  Used on the worker only.
class TObjectDataBuffer : public TObject {
public:
    // Destination of sendData, passed to the executor's send.
    static constexpr uint32_t kServerHeuristic = 0;
    static constexpr uint32_t kServerReport = 1;

    TObjectDataBuffer(uint32_t code, const std::string& type, const std::string& description,
                      int32_t taskId);
    ~TObjectDataBuffer() override;

    // Reads the buffer and compares its hash with the previous one.  False
    // (and not changed) when reading failed or raised an exception.
    // check, then sendData when changed (see TObject::run); the buffer is
    // released afterwards unless the check failed, which leaves it as the
    // reader left it.
    int run(TObserverPtr& observer, TErrorList& errors) override;
    bool check(TObserverPtr& observer, TErrorList& errors) override;
    bool isChanged() override;
    // Sends the buffer to `server`.  On a failed send the hash goes back to
    // that of no data, so the next run sends again even if nothing changed.
    bool sendData(TObserverPtr& observer, TErrorList& errors) override;
    // The buffer, until the end of the run that read it.
    const std::string& getData() override;

    // Replaces `buffer` with fresh data.  False, leaving the buffer as it
    // was, when the data could not be read.
    virtual bool readIntoBuffer(TObserverPtr& observer, TErrorList& errors) = 0;

    void setServer(uint32_t value) { server = value; }
    uint32_t getServer() const { return server; }

protected:
    bool changed;
    std::string buffer;
    uint32_t server;
};

}  // namespace qel

#endif  // QEL_OBJECT_TOBJECTDATABUFFER_H_
