// A programmable stand-in of the remote-service client, linked into the unit
// tests in place of the client library.  Every call is recorded; a call the
// test did not allow fails the test.  Tests set it up through FakeKovService.
#ifndef QEL_TESTS_FAKEKOVCLIENT_H_
#define QEL_TESTS_FAKEKOVCLIENT_H_

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qeltest {

struct SentReport {
    std::string text;
    int kind;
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

    // Recorded: "registerClient(602)", "unregisterClient", "ctor", "dtor", ...
    std::vector<std::string> calls() const;
    std::vector<SentReport> reports() const;
    std::vector<LogEntry> logEntries() const;
    int liveClients() const;

    // Used by the fake client.
    void record(const std::string& call);
    bool allowed(const std::string& name) const;
    void addReport(const SentReport& report);
    void addLogEntry(const LogEntry& entry);
    void changeLive(int delta);

private:
    mutable std::mutex mutex_;
    std::set<std::string> allowed_;
    std::vector<std::string> calls_;
    std::vector<SentReport> reports_;
    std::vector<LogEntry> logEntries_;
    int live_ = 0;
};

}  // namespace qeltest

#endif  // QEL_TESTS_FAKEKOVCLIENT_H_
