#ifndef QEL_EXECUTOR_TEXECUTOR_H_
#define QEL_EXECUTOR_TEXECUTOR_H_

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "executor/THashList.h"
#include "observer/TError.h"
#include "utils/THelperThread.h"

class KovClient;

namespace qel {

class TObject;

// The one gateway to the remote service.  It creates and registers its
// client at the first call that needs the service and keeps it until
// releaseClient, and remembers the contents the service accepted.  Used by
// one thread at a time (the worker); only the hash list is locked.
//
// A registration that fails (a slow or dead service may take the client's
// whole time-out to say so) is not tried again until resumeRegistration,
// which the worker calls as each cycle starts, releaseClient or not:
// meanwhile every call that needs the client fails at once through its
// ordinary error path, without a log line of the executor's own, so one
// unreachable service costs a cycle one time-out rather than one per task,
// and the next cycle tries again.
//
// The client reads the files it checks itself, and a file may never
// answer: its file checks (checkFile, checkFiles) are made on a helper
// thread (THelperThread) while the caller waits; its waits on its own
// sockets do not count.  A client whose check is stuck is left to that
// thread, which frees it only once the call returned, and a fresh client,
// registered as the first was, serves on.  At most kMaxStuckClientCalls
// such calls are left in the whole process: past that, file checks are not
// made at all.
class TExecutor {
public:
    // Registration number of this library with the service, also the kind of
    // the check-cycle report.
    static constexpr int kClientId = 602;
    // Number of accepted contents remembered.
    static constexpr uint32_t kHashListCapacity = 64;
    // The status sendFilesToHeuristic gives a file whose check was not made
    // or missed its deadline; no client answers it.
    static constexpr int kNotChecked = INT_MIN;
    // The most client calls left stuck at once, in the whole process.
    static constexpr int kMaxStuckClientCalls = 2;

    TExecutor();
    virtual ~TExecutor();

    // The registered client, created on demand.  Empty when the service
    // could not be reached, now or at a registration that failed since the
    // last resumeRegistration.
    boost::shared_ptr<KovClient>& getKovClient();

    // Drops the client (it is unregistered and destroyed).  A failed
    // registration stays in force.
    void releaseClient();

    // Ends the pause of a failed registration: the next call that needs the
    // client registers one again.  Called as each cycle starts.
    void resumeRegistration() {
        registrationPaused = false;
        ceilingRecorded = false;
    }

    // Hands an object's data to the service: server 0 has the content
    // checked (skipped when it was accepted before), server 1 sends it as a
    // report of the object's kind.  False, with an error record appended
    // where there is one to tell, when the data was not accepted.
    bool send(TObject* object, TErrorList& errors, uint32_t server);

    // Sends a report text of the given kind.  Returns non-zero on success,
    // 0 when there is no client or the service refused the text.
    int sendReport(const std::string& text, int kind);

    // Has the service check files.  On success the three vectors hold one
    // entry per path, in order: a file whose check was stuck or not made
    // (the stuck calls at their ceiling, with one record of task `taskId`
    // a cycle) has the status kNotChecked, the value 0 and an empty text.
    // On failure they may hold the entries of the paths checked before the
    // failure.  Each text is bounded as TServiceTexts::bound says.
    bool sendFilesToHeuristic(const std::vector<std::string>& paths, std::vector<int>& statuses,
                              std::vector<int>& values, std::vector<std::string>& texts,
                              int32_t taskId, TErrorList& errors);

    // Client calls left stuck now, in the whole process.
    static int stuckClientCalls();

    // How many texts of file checks, since the last call, were longer than
    // TServiceTexts::kMaxTextBytes and so replaced by their SHA-256.
    size_t takeLongTextCount() {
        const size_t count = longTexts;
        longTexts = 0;
        return count;
    }

    // Writes one entry into the service's log.  Returns non-zero on success.
    int logError(int code, int taskId, const std::string& message);

    const THashListPtr& getHashList() const { return hashList; }

private:
    bool sendToHeuristic(TObject* object, TErrorList& errors);
    bool sendToReport(TObject* object, TErrorList& errors);
    bool callForSendFilesToHeuristic3(const std::vector<std::string>& paths,
                                      std::vector<int>& statuses, std::vector<int>& values,
                                      std::vector<std::string>& texts, int32_t taskId,
                                      TErrorList& errors);
    bool callForSendFilesToHeuristic2(const std::vector<std::string>& paths,
                                      std::vector<int>& statuses, std::vector<int>& values,
                                      std::vector<std::string>& texts, int32_t taskId,
                                      TErrorList& errors);
    // One file check: the client's checkFiles of `paths` (or, `single`, its
    // checkFile of the one path) on the helper.  kStuck leaves the client
    // and the helper to the call and appends kNotChecked entries for every
    // path; so does a ceiling reached, without a call.  False when the call
    // failed (the answer is then not appended) or no client could serve.
    bool checkOnHelper(const std::vector<std::string>& paths, bool single,
                       std::vector<int>& statuses, std::vector<int>& values,
                       std::vector<std::string>& texts, int32_t taskId, TErrorList& errors);
    int callForSendReport(const std::string& text, int kind);

    THashListPtr hashList;
    boost::shared_ptr<KovClient> client;
    // Makes the client's file checks; replaced when one is stuck.
    std::unique_ptr<THelperThread> checker;
    // Whether this cycle has its record of the stuck calls' ceiling.
    bool ceilingRecorded;
    // Set by a failed registration: no other is tried before
    // resumeRegistration.
    bool registrationPaused;
    size_t longTexts;

    TExecutor(const TExecutor&) = delete;
    TExecutor& operator=(const TExecutor&) = delete;
};

}  // namespace qel

#endif  // QEL_EXECUTOR_TEXECUTOR_H_
