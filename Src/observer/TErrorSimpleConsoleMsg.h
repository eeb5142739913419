#ifndef QEL_OBSERVER_TERRORSIMPLECONSOLEMSG_H_
#define QEL_OBSERVER_TERRORSIMPLECONSOLEMSG_H_

#include <string>

#include "observer/TError.h"

namespace qel {

// An error record that reports itself to the cycle report and the log only.
class TErrorSimpleConsoleMsg : public TError {
public:
    TErrorSimpleConsoleMsg(int32_t taskId, const std::string& message);

    // Logs the fragment as one line; always true.  `observer` is not used.
    bool onError(TObserver* observer, Json::Value& fragment) override;
    void generateReport(Json::Value& fragment) override;
    const TErrorSimpleConsoleMsg* asConsoleMsg() const override { return this; }

    const std::string& getMessage() const { return message; }

    // Appends a record of `message`, or of `prefix` followed by `subject`,
    // to `errors`.  Out of line, so that the many places that record a
    // problem only make a call.
    static void add(TErrorList& errors, int32_t taskId, const std::string& message);
    static void add(TErrorList& errors, int32_t taskId, const char* prefix,
                    const std::string& subject);

private:
    std::string message;
};

}  // namespace qel

#endif  // QEL_OBSERVER_TERRORSIMPLECONSOLEMSG_H_
