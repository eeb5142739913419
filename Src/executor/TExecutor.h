#ifndef QEL_EXECUTOR_TEXECUTOR_H_
#define QEL_EXECUTOR_TEXECUTOR_H_

#include <string>

#include <boost/shared_ptr.hpp>

class KovClient;

namespace qel {

// The one gateway to the remote service.  It creates and registers its
// client at the first call that needs the service and keeps it until
// releaseClient.  Used by one thread at a time (the worker); not locked.
class TExecutor {
public:
    // Registration number of this library with the service, also the kind of
    // the check-cycle report.
    static const int kClientId = 602;

    TExecutor();
    virtual ~TExecutor();

    // The registered client, created on demand.  Empty when the service
    // could not be reached; the next call tries again.
    boost::shared_ptr<KovClient>& getKovClient();

    // Drops the client (it is unregistered and destroyed).
    void releaseClient();

    // Sends a report text of the given kind.  Returns non-zero on success,
    // 0 when there is no client or the service refused the text.
    int sendReport(const std::string& text, int kind);

    // Writes one entry into the service's log.  Returns non-zero on success.
    int logError(int code, int taskId, const std::string& message);

private:
    int callForSendReport(const std::string& text, int kind);

    boost::shared_ptr<KovClient> client;

    TExecutor(const TExecutor&) = delete;
    TExecutor& operator=(const TExecutor&) = delete;
};

}  // namespace qel

#endif  // QEL_EXECUTOR_TEXECUTOR_H_
