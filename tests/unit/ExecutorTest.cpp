#include <functional>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "FakeKovClient.h"
#include "KovClient.h"
#include "LogCapture.h"
#include "dlog.h"
#include "object/TObjectDataBuffer.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "observer/TObserver.h"
#include "utils/sha256.h"

namespace {

using qeltest::FakeKovService;
using qeltest::LogCapture;

// A buffer object whose reader yields the text the test sets.
class BufferObject : public qel::TObjectDataBuffer {
public:
    // The arguments come back in the tests: 3 is the kind of a sent report, the two texts are the
    // type and description of a content check, and 9 is the task id of the error records.
    BufferObject() : qel::TObjectDataBuffer(3, "list_mounts", "/proc/1/mounts", 9) {}
    bool readIntoBuffer(qel::TObserverPtr&, qel::TErrorList&) override {
        // A failing read must not touch the buffer: RunsKeepTheHashNotTheText expects the text of
        // the read before to be still there.
        if (!readable) return false;
        buffer = text;
        return true;
    }
    // Kept apart from the buffer, because a run releases the buffer and the next read has to fill
    // it again.
    std::string text;
    bool readable = true;
};

// Gives the digest in the form the executor logs and compares, with upper-case hex digits. A
// helper that returns a value cannot use ASSERT_TRUE, hence the EXPECT.
std::string sha(const std::string& text) {
    std::vector<unsigned char> digest;
    EXPECT_TRUE(qel::genSha256(text, digest));
    return qel::bytesToHex(digest);
}

// Works only for records of the simple console type that carry task id 9, the id of BufferObject:
// the cast is unchecked, and another id fails the test.
std::vector<std::string> messagesOf(const qel::TErrorList& errors) {
    std::vector<std::string> result;
    for (const qel::TErrorPtr& error : errors) {
        result.push_back(static_cast<qel::TErrorSimpleConsoleMsg&>(*error).getMessage());
        EXPECT_EQ(9, error->getTaskId());
    }
    return result;
}

class ExecutorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Calls, permissions and answers set by an earlier test would otherwise still be in the
        // shared instance.
        FakeKovService::instance().reset();
        observer = boost::make_shared<qel::TObserver>();
    }
    void TearDown() override {
        // The observer goes first, because deleting a client it still holds is itself recorded as
        // a call ("dtor") and would land in the cleared record.
        observer.reset();
        FakeKovService::instance().reset();
    }
    FakeKovService& service() { return FakeKovService::instance(); }

    qel::TObserverPtr observer;
    // Collects over all runs of a test, so a check that it is empty covers the runs before it too.
    qel::TErrorList errors;
};

TEST_F(ExecutorTest, UnchangedContentIsCheckedOnce) {
    service().allow("checkContent");
    BufferObject object;
    object.text = "/dev/root / ext4 rw 0 0";
    LogCapture log;
    EXPECT_EQ(0, object.run(observer, errors));
    EXPECT_EQ(0, object.run(observer, errors));  // unchanged: not sent
    // Changed and back again: the service already accepted that content.
    object.text = "other";
    EXPECT_EQ(0, object.run(observer, errors));
    object.text = "/dev/root / ext4 rw 0 0";
    EXPECT_EQ(0, object.run(observer, errors));

    std::vector<qeltest::ContentCheck> checks = service().contentChecks();
    // Four runs, two checks: the first text and "other". The second run finds its text unchanged,
    // and the fourth brings back content that was already accepted.
    ASSERT_EQ(2u, checks.size());
    EXPECT_EQ("/dev/root / ext4 rw 0 0", checks[0].data);
    EXPECT_EQ("list_mounts", checks[0].type);
    EXPECT_EQ("/proc/1/mounts", checks[0].description);
    EXPECT_EQ("", checks[0].extra);
    EXPECT_EQ(0, checks[0].flags);
    EXPECT_TRUE(errors.empty());
    // Runs one, three and four log the send although only two checks arrive: accepted content is
    // held back after this line has been written.
    EXPECT_EQ(3, log.count("Send to Heuristic"));
    const std::string empty = sha("");
    // A new object starts with the hash of the empty text, not with an empty hash. The count is 1
    // because the fourth run logs the same new hash but the hash of "other" as the old one.
    EXPECT_EQ(1, log.count("[list_mounts] old_hash:" + empty + " new_hash:" + sha(checks[0].data)));
}

// Between runs an object keeps the hash of its text, not the text: the
// sender reads the object's own buffer, which the run then releases, its
// memory too, whether the text was sent, found unchanged, or not accepted.
// A failed read leaves the buffer as the reader left it.
TEST_F(ExecutorTest, RunsKeepTheHashNotTheText) {
    service().allow("checkContent");
    service().allow("sendReportString");
    BufferObject object;
    bool inPlace = false;
    // Equal addresses prove that the service was handed the object's own buffer and no copy of it.
    service().onText = [&](const std::string& text) { inPlace = &text == &object.getData(); };
    // 1 << 20 is 1048576 bytes, so memory that was not given back stands out clearly against the
    // limit of 1000 below.
    const std::string big(1 << 20, 'x');
    // The order matters, since one object runs through all rows: "unchanged" holds because the row
    // before sent the same text, and the added "y" and "z" make the later texts new.
    const struct {
        const char* name;
        uint32_t server;
        std::string text;
        int checkResult;
        int result;
        bool sent;
    } cases[] = {
        {"content sent", qel::TObjectDataBuffer::kServerHeuristic, big, 0, 0, true},
        {"unchanged", qel::TObjectDataBuffer::kServerHeuristic, big, 0, 0, false},
        {"report sent", qel::TObjectDataBuffer::kServerReport, big + "y", 0, 0, true},
        {"content refused", qel::TObjectDataBuffer::kServerHeuristic, big + "z", -1, -1, true},
    };
    for (const auto& c : cases) {
        object.setServer(c.server);
        object.text = c.text;
        service().checkContentResult = c.checkResult;
        // Cleared for each row, so that false after the run means the hook was not called.
        inPlace = false;
        qel::TErrorList found;
        EXPECT_EQ(c.result, object.run(observer, found)) << c.name;
        EXPECT_EQ(c.sent, inPlace) << c.name;
        EXPECT_EQ("", object.getData()) << c.name;
        // An emptied string may keep its memory, so the empty text above proves nothing about the
        // capacity. The limit leaves room for the small buffer a string can have by itself.
        EXPECT_LT(object.getData().capacity(), 1000u) << c.name;
    }
    EXPECT_EQ(sha(""), object.getHash());  // the refused text goes again
    object.text = "unread";
    // Fills the buffer without a run, which would release it again; the failed read below then has
    // something to leave in place.
    ASSERT_TRUE(object.readIntoBuffer(observer, errors));
    object.readable = false;
    EXPECT_EQ(-1, object.run(observer, errors));
    EXPECT_EQ("unread", object.getData());
}

// The starting hash is that of the empty text, so an empty first read counts as unchanged. The run
// succeeds, and not even a client is made.
TEST_F(ExecutorTest, EmptyDataIsNeverSent) {
    BufferObject object;
    EXPECT_EQ(0, object.run(observer, errors));
    EXPECT_FALSE(object.isChanged());
    EXPECT_TRUE(service().calls().empty());
}

TEST_F(ExecutorTest, HeuristicFailures) {
    struct Case {
        const char* name;
        int registerResult;
        int checkResult;
        std::string answer;  // "" = correct hash
        std::string record;  // "" = built from the answer
    };
    const std::string data = "abc";
    const std::string hash = sha(data);
    // The digest of "abc" contains letters, so its lower-case form is a different text. The
    // comparison of hashes is exact, and the case below expects it to be refused.
    std::string lower = hash;
    for (char& c : lower) c = static_cast<char>(tolower(c));
    // In the mismatch records the hash the service answered comes first and the object's own
    // second.
    const Case cases[] = {
        {"unreachable", 0, 0, "", "KOV connect error"},
        {"check failed", 1, -1, "", "KOV [checkContent] error"},
        {"lower-case hash", 1, 0, lower, "Incompatible hashes " + lower + " " + hash},
        {"other hash", 1, 0, "00", "Incompatible hashes 00 " + hash},
    };
    for (const Case& c : cases) {
        service().reset();
        // The reset takes back the permissions too, so they are given again for each case.
        service().allow("checkContent");
        service().registerResult = c.registerResult;
        service().checkContentResult = c.checkResult;
        service().checkContentHash = c.answer;
        // With an observer and an object of its own, a case inherits neither the pause after a
        // failed registration nor content accepted in the recovery run of the case before.
        qel::TObserverPtr fresh = boost::make_shared<qel::TObserver>();
        qel::TErrorList found;
        BufferObject object;
        object.text = data;
        EXPECT_EQ(-1, object.run(fresh, found)) << c.name;
        EXPECT_EQ(std::vector<std::string>{c.record}, messagesOf(found)) << c.name;
        // The failed send resets the hash, so the same data goes out again
        // (in the next cycle, after a failed registration).
        EXPECT_EQ(sha(""), object.getHash()) << c.name;
        // Needed by the "unreachable" case, whose failed registration left a pause. For the others
        // there is nothing to end and the call changes nothing.
        fresh->resumeRegistration();
        service().checkContentResult = 0;
        // An empty answer makes the service reply with the correct hash again.
        service().checkContentHash.clear();
        service().registerResult = 1;
        found.clear();
        EXPECT_EQ(0, object.run(fresh, found)) << c.name;
        EXPECT_TRUE(found.empty()) << c.name;
        EXPECT_EQ(hash, object.getHash()) << c.name;
    }
}

TEST_F(ExecutorTest, ReportPathSendsTheObjectsKind) {
    service().allow("sendReportString");
    BufferObject object;
    object.setServer(qel::TObjectDataBuffer::kServerReport);
    object.text = "disk usage:\n";
    LogCapture log;
    EXPECT_EQ(0, object.run(observer, errors));
    std::vector<qeltest::SentReport> reports = service().reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("disk usage:\n", reports[0].text);
    // The kind is the first argument BufferObject gives its base class.
    EXPECT_EQ(3, reports[0].kind);
    EXPECT_TRUE(log.has(DLOG_DEBUG, "Send to Report"));
    // "disk usage:\n" is 12 bytes long, with the line break counted.
    EXPECT_TRUE(log.has(DLOG_INFO, "Reported 12 bytes"));

    // Zero means failure here, the opposite of checkContentResult, where zero is success.
    service().sendReportResult = 0;
    object.text = "changed";
    EXPECT_EQ(-1, object.run(observer, errors));
    EXPECT_EQ(std::vector<std::string>{"KOV [sendReport] error"}, messagesOf(errors));
    EXPECT_TRUE(log.has(DLOG_WARN, "KOV-error"));
}

TEST_F(ExecutorTest, UnknownServerSendsNothing) {
    BufferObject object;
    // 2 is neither of the two known servers. The run fails before a client is made, and the
    // failure shows in the log but leaves no error record.
    object.setServer(2);
    object.text = "x";
    LogCapture log;
    EXPECT_EQ(-1, object.run(observer, errors));
    EXPECT_TRUE(log.has(DLOG_WARN, "Invalid Server specified"));
    EXPECT_TRUE(service().calls().empty());
    EXPECT_TRUE(errors.empty());
}

TEST_F(ExecutorTest, SendWithoutObserverKeepsTheHash) {
    BufferObject object;
    object.text = "x";
    // run takes the pointer by non-const reference, so an empty one has to be a named variable.
    qel::TObserverPtr none;
    EXPECT_EQ(-1, object.run(none, errors));
    // The new hash stays, in contrast to a failed send through an observer, which puts back the
    // hash of the empty text.
    EXPECT_EQ(sha("x"), object.getHash());
}

TEST_F(ExecutorTest, FailedRegistrationStillUnregisters) {
    service().registerResult = 0;
    LogCapture log;
    EXPECT_FALSE(observer->getKovClient());
    // The order is part of the contract: a client whose registration failed is still unregistered,
    // then deleted, and the caller gets an empty pointer.
    EXPECT_EQ((std::vector<std::string>{"ctor", "registerClient(602)", "unregisterClient", "dtor"}),
              service().calls());
    EXPECT_EQ((std::vector<std::string>{"new KovClient", "Cannot register"}),
              log.messages(DLOG_WARN));
    EXPECT_TRUE(log.has(DLOG_DEBUG, "Delete KovClient"));
    // The first call after the pause tries again.
    service().registerResult = 1;
    observer->resumeRegistration();
    EXPECT_TRUE(observer->getKovClient());
    // The second call hands out the client that is already registered, as the count of one live
    // client shows.
    EXPECT_TRUE(observer->getKovClient());
    EXPECT_EQ(1, service().liveClients());
    observer->releaseClient();
    EXPECT_EQ(0, service().liveClients());
}

// After a failed registration no other is tried until the pause is ended
// (the worker ends it as the next cycle starts), whatever needs the client:
// each call fails at once through its ordinary error path, without a line
// of the executor's own.  The first call after the pause tries again.
TEST_F(ExecutorTest, FailedRegistrationPausesEveryCallThatNeedsTheClient) {
    struct Case {
        const char* name;
        // Makes one call; true when it succeeded.
        std::function<bool(qel::TObserverPtr&, qel::TErrorList&)> call;
        // What the call's own error path reports without a client.
        std::vector<std::string> records;
        std::vector<std::string> errorLines;
    };
    const Case cases[] = {
        {"content check",
         [](qel::TObserverPtr& o, qel::TErrorList& errors) {
             BufferObject object;
             object.text = "/dev/root / ext4 rw 0 0";
             return object.run(o, errors) == 0;
         },
         {"KOV connect error"}, {}},
        {"object report",
         [](qel::TObserverPtr& o, qel::TErrorList& errors) {
             BufferObject object;
             object.setServer(qel::TObjectDataBuffer::kServerReport);
             object.text = "disk usage:\n";
             return object.run(o, errors) == 0;
         },
         {"KOV connect error"}, {}},
        {"cycle report",
         [](qel::TObserverPtr& o, qel::TErrorList&) { return o->sendReport("{}\n", 602) != 0; },
         {}, {}},
        {"service log",
         [](qel::TObserverPtr& o, qel::TErrorList&) { return o->logError(3, 4, "m") != 0; },
         {}, {"KOV-connect-error"}},
        {"file check",
         [](qel::TObserverPtr& o, qel::TErrorList& errors) {
             std::vector<int> statuses;
             std::vector<int> values;
             std::vector<std::string> texts;
             return o->sendFilesToHeuristic({"/a", "/b"}, statuses, values, texts, 12, errors);
         },
         {}, {"KOV-connect-error"}},
    };
    const std::vector<std::string> attempt = {"ctor", "registerClient(602)", "unregisterClient",
                                              "dtor"};
    for (const Case& c : cases) {
        service().reset();
        for (const char* call : {"checkContent", "sendReportString", "addToLog",
                                 "getHeuristicPackSize", "checkFiles", "checkFile"}) {
            service().allow(call);
        }
        service().registerResult = 0;
        service().packSize = 8;
        qel::TObserverPtr executor = boost::make_shared<qel::TObserver>();

        qel::TErrorList errors;
        LogCapture failed;
        EXPECT_FALSE(c.call(executor, errors)) << c.name;
        EXPECT_EQ(attempt, service().calls()) << c.name;
        EXPECT_EQ((std::vector<std::string>{"new KovClient", "Cannot register"}),
                  failed.messages(DLOG_WARN))
            << c.name;

        // The service is back, but within the pause, and across a release
        // of the client, nothing asks it.
        service().registerResult = 1;
        for (int i = 0; i < 3; ++i) {
            executor->releaseClient();
            qel::TErrorList paused;
            LogCapture log;
            EXPECT_FALSE(c.call(executor, paused)) << c.name << " call " << i;
            EXPECT_EQ(attempt, service().calls()) << c.name << " call " << i;
            std::vector<std::string> records;
            for (const qel::TErrorPtr& error : paused) {
                records.push_back(
                    static_cast<qel::TErrorSimpleConsoleMsg&>(*error).getMessage());
            }
            EXPECT_EQ(c.records, records) << c.name << " call " << i;
            EXPECT_EQ(c.errorLines, log.messages(DLOG_ERROR)) << c.name << " call " << i;
            EXPECT_TRUE(log.messages(DLOG_WARN).empty()) << c.name << " call " << i;
        }

        executor->resumeRegistration();
        qel::TErrorList after;
        LogCapture log;
        EXPECT_TRUE(c.call(executor, after)) << c.name;
        EXPECT_TRUE(after.empty()) << c.name;
        const std::vector<std::string> calls = service().calls();
        ASSERT_GT(calls.size(), 6u) << c.name;
        EXPECT_EQ("ctor", calls[4]) << c.name;
        EXPECT_EQ("registerClient(602)", calls[5]) << c.name;
        EXPECT_TRUE(log.has(DLOG_WARN, "new KovClient")) << c.name;
        EXPECT_FALSE(log.has(DLOG_WARN, "Cannot register")) << c.name;
    }
}

// Each failed registration pauses until the next resume; a successful one,
// or a resume, leaves nothing paused, so that the next client after
// releaseClient is registered at once.
TEST_F(ExecutorTest, EachFailedRegistrationPausesAgain) {
    struct Step {
        bool resumeFirst;   // the pause is ended before the call (a new cycle)
        int registerResult;
        bool attempted;     // whether a registration is tried
    };
    // Row 3 shows that a service which is back is still not asked during the pause. Row 5 shows
    // that success leaves no pause: it tries at once without a resume, fails, and so blocks row 6.
    const Step steps[] = {
        {false, 0, true},  {false, 0, false}, {true, 0, true},  {false, 1, false},
        {true, 1, true},   {false, 0, true},  {false, 0, false}, {true, 1, true},
        {true, 1, true},   {false, 1, true},
    };
    // The service is not reset between steps, so its record grows. Each step compares the total
    // with that of the step before, plus one if a try is expected.
    int registrations = 0;
    int index = 0;
    for (const Step& step : steps) {
        if (step.resumeFirst) {
            observer->resumeRegistration();
        }
        service().registerResult = step.registerResult;
        LogCapture log;
        const bool connected = static_cast<bool>(observer->getKovClient());
        // Without the release, a client from a successful step would be handed out again and the
        // next step would try no registration.
        observer->releaseClient();
        int now = 0;
        for (const std::string& call : service().calls()) {
            now += call == "registerClient(602)" ? 1 : 0;
        }
        EXPECT_EQ(step.attempted ? registrations + 1 : registrations, now) << "step " << index;
        registrations = now;
        EXPECT_EQ(step.attempted && step.registerResult != 0, connected) << "step " << index;
        EXPECT_EQ(step.attempted && step.registerResult == 0, log.has(DLOG_WARN, "Cannot register"))
            << "step " << index;
        ++index;
    }
}

class FileCheckTest : public ExecutorTest {
protected:
    void SetUp() override {
        ExecutorTest::SetUp();
        service().allow("getHeuristicPackSize");
        service().allow("checkFiles");
        service().allow("checkFile");
    }
    static std::vector<std::string> paths(int n) {
        std::vector<std::string> result;
        for (int i = 0; i < n; ++i) result.push_back("/f" + std::to_string(i));
        return result;
    }
    bool check(const std::vector<std::string>& files) {
        return observer->sendFilesToHeuristic(files, statuses, values, texts, 12, errors);
    }
    qel::TErrorList errors;
    std::vector<int> statuses;
    std::vector<int> values;
    std::vector<std::string> texts;
};

TEST_F(FileCheckTest, BatchesOfThePackSize) {
    service().packSize = 3;
    service().verdicts["/f6"] = {KOV_HS_MALICIOUS, 42};
    LogCapture log;
    ASSERT_TRUE(check(paths(7)));
    // Seven paths in packs of three make 3 + 3 + 1. The last batch has one path but stays with the
    // batch call; the single-file call is for lists of one.
    std::vector<std::vector<std::string>> batches = service().fileBatches();
    ASSERT_EQ(3u, batches.size());
    EXPECT_EQ((std::vector<std::string>{"/f0", "/f1", "/f2"}), batches[0]);
    EXPECT_EQ((std::vector<std::string>{"/f3", "/f4", "/f5"}), batches[1]);
    EXPECT_EQ((std::vector<std::string>{"/f6"}), batches[2]);
    EXPECT_EQ((std::vector<std::string>{"Use KOV-3 interface", "Check 3 hashes starting from 0",
                                        "Check 3 hashes starting from 3",
                                        "Check 1 hashes starting from 6"}),
              log.messages(DLOG_DEBUG));
    ASSERT_EQ(7u, statuses.size());
    ASSERT_EQ(7u, values.size());
    ASSERT_EQ(7u, texts.size());
    // Index 6 counts over all batches, so the answers are joined in the order of the paths.
    EXPECT_EQ(KOV_HS_MALICIOUS, statuses[6]);
    EXPECT_EQ(42, values[6]);
    EXPECT_EQ("text:/f4", texts[4]);
}

TEST_F(FileCheckTest, PackSizeDecidesBetweenOneCallAndNone) {
    struct Case {
        int pack;
        int files;
        bool result;
        size_t calls;
    };
    // A list exactly as long as the pack still fits one call. With a pack size of 0 or below,
    // several files cannot be checked and no batch goes out.
    const Case cases[] = {{3, 3, true, 1}, {10, 2, true, 1}, {0, 2, false, 0}, {-1, 5, false, 0}};
    for (const Case& c : cases) {
        service().reset();
        // Called by hand to restore the permissions and to start with a new observer.
        SetUp();
        service().packSize = c.pack;
        // The vectors are members and outlive the case; this is the one whose length is checked
        // here.
        statuses.clear();
        EXPECT_EQ(c.result, check(paths(c.files))) << c.pack << "/" << c.files;
        EXPECT_EQ(c.calls, service().fileBatches().size()) << c.pack << "/" << c.files;
        EXPECT_EQ(c.result ? static_cast<size_t>(c.files) : 0u, statuses.size());
    }
}

TEST_F(FileCheckTest, FailedBatchKeepsEarlierResults) {
    service().packSize = 2;
    // Calls are counted from 1: the first batch of two succeeds, the second fails, and two entries
    // remain.
    service().failCheckFilesCall = 2;
    LogCapture log;
    EXPECT_FALSE(check(paths(5)));
    EXPECT_EQ(2u, statuses.size());
    EXPECT_TRUE(log.has(DLOG_WARN, "KOV-error"));
}

TEST_F(FileCheckTest, OnePathUsesTheSingleFileCall) {
    service().packSize = 3;
    service().verdicts["/f0"] = {KOV_HS_NOT_FOUND, 0};
    LogCapture log;
    ASSERT_TRUE(check(paths(1)));
    EXPECT_TRUE(service().fileBatches().empty());
    EXPECT_EQ(std::vector<std::string>{"/f0"}, service().singleFileChecks());
    EXPECT_EQ(std::vector<int>{KOV_HS_NOT_FOUND}, statuses);
    EXPECT_TRUE(log.has(DLOG_INFO, "File /f0 checked. Result is -1"));
}

TEST_F(FileCheckTest, NoPathsFails) {
    // An empty list is a failure, not a check that trivially succeeded.
    EXPECT_FALSE(check({}));
    EXPECT_TRUE(service().fileBatches().empty());
}

// An answer that is not one entry per path, in any of the three vectors,
// fails the check; the answers of the batches before it stay, aligned.
TEST_F(FileCheckTest, AnswerOfAnotherLengthFails) {
    // kept is the number of paths in the complete batches before the wrong answer: with packs of 3
    // and the third call wrong, 6. A row that changes all three vectors alike shows that they are
    // compared with the number of paths, not just with each other.
    struct Case {
        int pack;
        int files;
        int call;  // the call that answers wrongly
        qeltest::AnswerDelta delta;
        size_t calls;
        size_t kept;
    };
    const Case cases[] = {
        // All paths in one call.
        {10, 3, 1, {-1, 0, 0}, 1, 0},
        {10, 3, 1, {0, 1, 0}, 1, 0},
        {10, 3, 1, {0, 0, -3}, 1, 0},
        {3, 3, 1, {1, 1, 1}, 1, 0},
        // Batches: the later ones are not asked.
        {3, 7, 1, {0, -1, 0}, 1, 0},
        {3, 7, 2, {0, 0, 1}, 2, 3},
        {3, 7, 3, {-1, -1, -1}, 3, 6},
        {3, 7, 3, {1, 0, 0}, 3, 6},
    };
    for (const Case& c : cases) {
        service().reset();
        SetUp();
        service().packSize = c.pack;
        service().checkFilesAnswerDeltaCall = c.call;
        service().checkFilesAnswerDelta = c.delta;
        statuses.clear();
        values.clear();
        texts.clear();
        const std::string name = std::to_string(c.pack) + "/" + std::to_string(c.files) + " call " +
                                 std::to_string(c.call);
        LogCapture log;
        EXPECT_FALSE(check(paths(c.files))) << name;
        EXPECT_EQ(c.calls, service().fileBatches().size()) << name;
        EXPECT_EQ(c.kept, statuses.size()) << name;
        EXPECT_EQ(c.kept, values.size()) << name;
        // Fatal on a mismatch, because the loop below indexes texts up to this length.
        ASSERT_EQ(c.kept, texts.size()) << name;
        for (size_t i = 0; i < c.kept; ++i) {
            EXPECT_EQ("text:/f" + std::to_string(i), texts[i]) << name;
        }
        // The list is exact: one client was made, and a wrong length gives a single warning.
        EXPECT_EQ((std::vector<std::string>{"new KovClient", "KOV-error"}), log.messages(DLOG_WARN))
            << name;
    }
}

TEST_F(FileCheckTest, ServiceUnreachable) {
    service().registerResult = 0;
    LogCapture log;
    EXPECT_FALSE(check(paths(2)));
    EXPECT_TRUE(log.has(DLOG_ERROR, "KOV-connect-error"));
}

}  // namespace
