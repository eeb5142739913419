// A programmable stand-in of the remote-service client, linked into the unit
// tests in place of the client library.  Every call is recorded; a call the
// test did not allow fails the test.  Tests set it up through FakeKovService.
#ifndef QEL_TESTS_FAKEKOVCLIENT_H_
#define QEL_TESTS_FAKEKOVCLIENT_H_

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qeltest {

struct SentReport {
    std::string text;
    int kind;
};

struct ContentCheck {
    std::string data;
    std::string type;
    std::string description;
    std::string extra;
    int flags;
};

// Answer of the simulated service for one file.
struct FileVerdict {
    int status;
    int detail;
};

// How many entries checkFiles answers beyond (or, negative, short of) one
// per path asked, in each of its three result vectors.
struct AnswerDelta {
    int statuses = 0;
    int details = 0;
    int texts = 0;
};

struct Feedback {
    int kind;
    int version;
    bool accepted;
};

struct LogEntry {
    int code;
    int taskId;
    std::string message;
};

// What the simulated service answers, and what it saw.  Reset per test.
class FakeKovService {
public:
    static FakeKovService& instance();

    void reset();
    // Permits calls of these names (besides the always-allowed constructor,
    // destructor, registerClient and unregisterClient).
    void allow(const std::string& call);

    int registerResult = 1;
    int sendReportResult = 1;
    int addToLogResult = 1;
    int securityLevel = 0;
    // checkContent: its result, and the hash it answers ("" answers the
    // upper-case SHA-256 text of the data, as the real service does).
    int checkContentResult = 0;
    std::string checkContentHash;
    // Called by checkContent and sendReportString with the text they were
    // given (the caller's own string), when set.
    std::function<void(const std::string&)> onText;
    int packSize = 0;
    // getUpdate: its result, and the version and text it delivers with 0.
    int updateResult = 1;
    unsigned int updateVersion = 0;
    std::string updateText;
    int feedbackResult = 0;
    // checkFiles fails on this call (1 = first; 0 = never).
    int failCheckFilesCall = 0;
    // Verdicts by path; other paths get status 0, detail 0.  Each file's
    // text is "text:" + path.
    std::map<std::string, FileVerdict> verdicts;
    // Texts by path, in place of "text:" + path (checkFile and checkFiles).
    std::map<std::string, std::string> fileTexts;
    // checkFiles answers another number of entries than asked, on this call
    // (1 = first; 0 = every call).  Extra entries are status 0, detail 0,
    // text "extra"; missing ones are the last.
    AnswerDelta checkFilesAnswerDelta;
    int checkFilesAnswerDeltaCall = 0;
    // checkFiles throws std::runtime_error with this text ("" = never).
    std::string checkFilesThrows;

    // A file check (checkFile, checkFiles) whose paths hold one of `paths`
    // waits in the kernel, reading a pipe (or, `onSocket`, a socket) that
    // gives nothing until releaseHung.  The test releases every hung call
    // and waits for its end before it resets the service.
    void hangFileChecks(const std::set<std::string>& paths, bool onSocket = false);
    void releaseHung();
    // How many file checks wait in such a hang now.
    int hungNow() const;
    // Used by the fake client: waits when told to.
    void hangIfTold(const std::vector<std::string>& paths);

    // Recorded: "registerClient(602)", "unregisterClient", "ctor", "dtor", ...
    std::vector<std::string> calls() const;
    std::vector<SentReport> reports() const;
    std::vector<LogEntry> logEntries() const;
    std::vector<ContentCheck> contentChecks() const;
    std::vector<Feedback> feedback() const;
    // The (kind, version) of each getUpdate call.
    std::vector<std::pair<int, unsigned int>> updateRequests() const;
    // The paths of each checkFiles call, and of each checkFile call.
    std::vector<std::vector<std::string>> fileBatches() const;
    std::vector<std::string> singleFileChecks() const;
    int liveClients() const;

    // Used by the fake client.
    void record(const std::string& call);
    bool allowed(const std::string& name) const;
    void addReport(const SentReport& report);
    void addLogEntry(const LogEntry& entry);
    void addContentCheck(const ContentCheck& check);
    void addFeedback(const Feedback& entry);
    void addUpdateRequest(int kind, unsigned int version);
    // Returns the call's ordinal number (1 = first).
    int addFileBatch(const std::vector<std::string>& paths);
    void addSingleFileCheck(const std::string& path);
    void changeLive(int delta);

private:
    mutable std::mutex mutex_;
    std::set<std::string> allowed_;
    std::vector<std::string> calls_;
    std::vector<SentReport> reports_;
    std::vector<LogEntry> logEntries_;
    std::vector<ContentCheck> contentChecks_;
    std::vector<Feedback> feedback_;
    std::vector<std::pair<int, unsigned int>> updateRequests_;
    std::vector<std::vector<std::string>> fileBatches_;
    std::vector<std::string> singleFileChecks_;
    int live_ = 0;
    std::set<std::string> hangOn_;
    int hangEnds_[2] = {-1, -1};
    int hung_ = 0;
};

}  // namespace qeltest

#endif  // QEL_TESTS_FAKEKOVCLIENT_H_
