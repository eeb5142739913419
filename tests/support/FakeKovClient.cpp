/*
 * Answers the client's calls from one process-wide service object, which a test sets up beforehand
 * and reads afterwards. The client objects hold no state: their methods note the call in the
 * service, turn it down unless it is allowed (the constructor, destructor, registration and its
 * undoing are exempt), store the arguments and return what the test has set. File checks can also
 * be held in a blocking read until the test lets them go. The service outlives each test, so reset
 * comes first, then the allowed names and the answers. One mutex guards the records, the allowed
 * names and the state of the hang.
 */
#include "FakeKovClient.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <gtest/gtest.h>

#include "KovClient.h"
#include "utils/sha256.h"

namespace qeltest {

FakeKovService& FakeKovService::instance() {
    static FakeKovService service;
    return service;
}

// live_ and hung_ keep their values, because they count clients and waits that may still exist,
// and each of those lowers its count itself when it ends.
void FakeKovService::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    allowed_.clear();
    calls_.clear();
    reports_.clear();
    logEntries_.clear();
    contentChecks_.clear();
    feedback_.clear();
    updateRequests_.clear();
    // Any value but 0 makes getUpdate leave the caller's version and text as they were.
    updateResult = 1;
    updateVersion = 0;
    updateText.clear();
    feedbackResult = 0;
    fileBatches_.clear();
    singleFileChecks_.clear();
    registerResult = 1;
    sendReportResult = 1;
    addToLogResult = 1;
    securityLevel = 0;
    checkContentResult = 0;
    checkContentHash.clear();
    onText = nullptr;
    packSize = 0;
    failCheckFilesCall = 0;
    verdicts.clear();
    fileTexts.clear();
    checkFilesAnswerDelta = AnswerDelta();
    checkFilesAnswerDeltaCall = 0;
    checkFilesThrows.clear();
    hangOn_.clear();
    // Each end is taken by reference so that the -1 is written back, which lets the next
    // hangFileChecks make a fresh pair. After releaseHung only the read end is still open here.
    for (int& end : hangEnds_) {
        if (end >= 0) {
            close(end);
            end = -1;
        }
    }
}

// A second call before reset keeps the pair and only changes the paths. After releaseHung the
// write end is gone but the read end is still held, so another hang needs a reset first.
void FakeKovService::hangFileChecks(const std::set<std::string>& paths, bool onSocket) {
    std::lock_guard<std::mutex> lock(mutex_);
    hangOn_ = paths;
    if (hangEnds_[0] < 0) {
        // Close-on-exec matters here: a program started meanwhile would otherwise inherit a copy
        // of the write end, and the readers would not see end of file when releaseHung closes
        // ours.
        const int made = onSocket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hangEnds_)
                                  : pipe2(hangEnds_, O_CLOEXEC);
        if (made != 0) {
            // Without a read end hangIfTold returns at once, so file checks then go on without
            // waiting.
            hangEnds_[0] = hangEnds_[1] = -1;
        }
    }
}

// Closing the write end wakes all the waiting threads together, with no byte sent. The read end
// stays open until reset, since those threads may still be using its number.
void FakeKovService::releaseHung() {
    std::lock_guard<std::mutex> lock(mutex_);
    hangOn_.clear();
    if (hangEnds_[1] >= 0) {
        close(hangEnds_[1]);
        hangEnds_[1] = -1;
    }
}

int FakeKovService::hungNow() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hung_;
}

// Chooses the descriptor and counts the wait under one lock, then reads with the lock free.
// releaseHung takes the same mutex, so a read made while holding it would never end. hungNow may
// count a thread shortly before it really blocks.
void FakeKovService::hangIfTold(const std::vector<std::string>& paths) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& path : paths) {
            if (hangOn_.count(path) != 0) {
                fd = hangEnds_[0];
            }
        }
        if (fd < 0) {
            return;
        }
        ++hung_;
    }
    char byte;
    // Nothing is written to the other end, so read returns 0 once that end is closed; an error
    // (-1) ends the wait too.
    while (read(fd, &byte, 1) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    --hung_;
}

void FakeKovService::allow(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    allowed_.insert(call);
}

// Hands out a copy made under the lock, so a test can walk it while other threads go on recording.
// The other getters of records do the same.
std::vector<std::string> FakeKovService::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<SentReport> FakeKovService::reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

std::vector<LogEntry> FakeKovService::logEntries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return logEntries_;
}

std::vector<ContentCheck> FakeKovService::contentChecks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return contentChecks_;
}

std::vector<std::vector<std::string>> FakeKovService::fileBatches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fileBatches_;
}

std::vector<std::string> FakeKovService::singleFileChecks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return singleFileChecks_;
}

std::vector<Feedback> FakeKovService::feedback() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return feedback_;
}

std::vector<std::pair<int, unsigned int>> FakeKovService::updateRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return updateRequests_;
}

void FakeKovService::addFeedback(const Feedback& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    feedback_.push_back(entry);
}

void FakeKovService::addUpdateRequest(int kind, unsigned int version) {
    std::lock_guard<std::mutex> lock(mutex_);
    updateRequests_.emplace_back(kind, version);
}

void FakeKovService::addContentCheck(const ContentCheck& check) {
    std::lock_guard<std::mutex> lock(mutex_);
    contentChecks_.push_back(check);
}

// The number is the size after the append, read under the same lock, so two batches sent at once
// get different numbers. Counting starts again after reset.
int FakeKovService::addFileBatch(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    fileBatches_.push_back(paths);
    return static_cast<int>(fileBatches_.size());
}

void FakeKovService::addSingleFileCheck(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    singleFileChecks_.push_back(path);
}

int FakeKovService::liveClients() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
}

void FakeKovService::record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
}

bool FakeKovService::allowed(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return allowed_.count(name) != 0;
}

void FakeKovService::addReport(const SentReport& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(report);
}

void FakeKovService::addLogEntry(const LogEntry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    logEntries_.push_back(entry);
}

void FakeKovService::changeLive(int delta) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_ += delta;
}

}  // namespace qeltest

using qeltest::FakeKovService;

namespace {

FakeKovService& service() {
    return FakeKovService::instance();
}

// Records a call that only some tests expect; fails the others.
bool expected(const char* name) {
    // Recorded before the check, so that a refused call shows up in calls() as well. The failure
    // raised below does not stop the test; the client method goes on to return its own error
    // value.
    service().record(name);
    if (!service().allowed(name)) {
        ADD_FAILURE() << "unexpected KovClient call " << name;
        return false;
    }
    return true;
}

}  // namespace

// Empty, because what a client answers is kept in the service; impl stays null.
struct KovClient::Impl {};

KovClient::KovClient() : impl(nullptr) {
    service().record("ctor");
    service().changeLive(1);
}

KovClient::~KovClient() {
    service().record("dtor");
    service().changeLive(-1);
}

int KovClient::registerClient(int clientId) {
    service().record("registerClient(" + std::to_string(clientId) + ")");
    return service().registerResult;
}

void KovClient::unregisterClient() {
    service().record("unregisterClient");
}

int KovClient::getSecurityLevel() {
    return expected("getSecurityLevel") ? service().securityLevel : -1;
}

int KovClient::getUpdate(int kind, unsigned int& version, std::string& update) {
    if (!expected("getUpdate")) {
        return -1;
    }
    // Recorded before version is overwritten, because the caller passes its current version in the
    // variable that receives the new one.
    service().addUpdateRequest(kind, version);
    if (service().updateResult == 0) {
        version = service().updateVersion;
        update = service().updateText;
    }
    return service().updateResult;
}

int KovClient::updateFeedback(int kind, int version, bool accepted) {
    if (!expected("updateFeedback")) {
        return -1;
    }
    service().addFeedback(qeltest::Feedback{kind, version, accepted});
    return service().feedbackResult;
}

namespace {

qeltest::FileVerdict verdictOf(const std::string& path) {
    // find is used rather than operator[], which would add an entry to the test's map for each
    // unknown path.
    auto it = service().verdicts.find(path);
    return it != service().verdicts.end() ? it->second : qeltest::FileVerdict{0, 0};
}

std::string textOf(const std::string& path) {
    auto it = service().fileTexts.find(path);
    return it != service().fileTexts.end() ? it->second : "text:" + path;
}

// Makes `entries` `delta` entries longer or shorter (never below empty).
template <class T>
void adjust(std::vector<T>& entries, size_t start, int delta, const T& extra) {
    if (delta >= 0) {
        entries.insert(entries.end(), static_cast<size_t>(delta), extra);
        return;
    }
    // Cuts only what this call appended. With 2 entries held before and 3 paths asked, size is 5
    // and start is 2: a delta of -1 leaves 4 entries, and -5 is limited to 3 and leaves the first
    // 2.
    const size_t cut = std::min(static_cast<size_t>(-delta), entries.size() - start);
    entries.resize(entries.size() - cut);
}

}  // namespace

int KovClient::checkFile(const std::string& path, int& detail, std::string& text) {
    if (!expected("checkFile")) {
        return KOV_HS_ERROR;
    }
    service().addSingleFileCheck(path);
    // The path is recorded before the wait, so a test can see which check is hanging. The verdict
    // is looked up only after it.
    service().hangIfTold({path});
    qeltest::FileVerdict verdict = verdictOf(path);
    detail = verdict.detail;
    text = textOf(path);
    return verdict.status;
}

int KovClient::getHeuristicPackSize() {
    return expected("getHeuristicPackSize") ? service().packSize : 0;
}

int KovClient::checkFiles(const std::vector<std::string>& paths, std::vector<int>& statuses,
                          std::vector<int>& details, std::vector<std::string>& texts) {
    if (!expected("checkFiles")) {
        return 0;
    }
    // The batch gets its number before it can hang, throw or fail, so such calls count towards
    // failCheckFilesCall and checkFilesAnswerDeltaCall too.
    int call = service().addFileBatch(paths);
    service().hangIfTold(paths);
    if (!service().checkFilesThrows.empty()) {
        throw std::runtime_error(service().checkFilesThrows);
    }
    // Fails before the result vectors are touched, so the caller finds in them just what it passed
    // in.
    if (call == service().failCheckFilesCall) {
        return 0;
    }
    // Results are appended to whatever the caller's vectors already hold, so the old sizes are
    // kept to protect those entries from a negative delta.
    const size_t start[] = {statuses.size(), details.size(), texts.size()};
    for (const std::string& path : paths) {
        qeltest::FileVerdict verdict = verdictOf(path);
        statuses.push_back(verdict.status);
        details.push_back(verdict.detail);
        texts.push_back(textOf(path));
    }
    const int deltaCall = service().checkFilesAnswerDeltaCall;
    if (deltaCall == 0 || deltaCall == call) {
        const qeltest::AnswerDelta& delta = service().checkFilesAnswerDelta;
        adjust(statuses, start[0], delta.statuses, 0);
        adjust(details, start[1], delta.details, 0);
        adjust(texts, start[2], delta.texts, std::string("extra"));
    }
    return 1;
}

int KovClient::checkContent(const std::string& data, const std::string& type,
                            const std::string& description, const std::string& extra, int flags,
                            int& status, std::string& hash) {
    if (!expected("checkContent")) {
        return -1;
    }
    service().addContentCheck(qeltest::ContentCheck{data, type, description, extra, flags});
    // Runs with the mutex free and the check already recorded, so the callback may call the
    // service's own methods. An unset function would throw if called.
    if (service().onText) {
        service().onText(data);
    }
    // Stays 0 whatever checkContentResult says; a test varies the return value and the hash.
    status = 0;
    if (service().checkContentHash.empty()) {
        std::vector<unsigned char> digest;
        qel::genSha256(data, digest);
        hash = qel::bytesToHex(digest);
    } else {
        hash = service().checkContentHash;
    }
    return service().checkContentResult;
}

int KovClient::sendReportString(const std::string& report, int kind) {
    if (!expected("sendReportString")) {
        return 0;
    }
    service().addReport(qeltest::SentReport{report, kind});
    if (service().onText) {
        service().onText(report);
    }
    return service().sendReportResult;
}

int KovClient::addToLog(int code, int taskId, const std::string& message) {
    if (!expected("addToLog")) {
        return 0;
    }
    // Stored whatever addToLogResult is, so a test that makes logging fail still finds the entry.
    service().addLogEntry(qeltest::LogEntry{code, taskId, message});
    return service().addToLogResult;
}
