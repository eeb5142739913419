#ifndef QEL_OBSERVER_TERRORKOVLOGMSG_H_
#define QEL_OBSERVER_TERRORKOVLOGMSG_H_

#include <string>

#include "observer/TError.h"

namespace qel {

// An error record that is also written to the remote service's log.
class TErrorKovLogMsg : public TError {
public:
    TErrorKovLogMsg(int32_t taskId, int32_t code, const std::string& message);

    // Writes the fragment, then the service-log entry through `observer`
    // (not owned).  Returns false without an observer or when the service
    // did not take the entry; the fragment is written in every case.
    bool onError(TObserver* observer, Json::Value& fragment) override;
    void generateReport(Json::Value& fragment) override;

    const std::string& getMessage() const { return message; }

    // Appends a record of `message`, or of `prefix` followed by `subject`,
    // to `errors` (see TErrorSimpleConsoleMsg::add).
    static void add(TErrorList& errors, int32_t taskId, int32_t code, const char* message);
    static void add(TErrorList& errors, int32_t taskId, int32_t code, const char* prefix,
                    const std::string& subject);

private:
    std::string message;
};

}  // namespace qel

#endif  // QEL_OBSERVER_TERRORKOVLOGMSG_H_
