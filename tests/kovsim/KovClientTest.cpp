// The development client against a kov-sim started for each test: the
// return values of every call, the service's verdicts and faults, time-outs,
// a service that dies, several clients at once, and what the service
// recorded.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <fstream>
#include <functional>
#include <thread>

#include "KovChannel.h"
#include "KovClient.h"
#include "KovSha256.h"
#include "KovSimProcess.h"
#include "KovWire.h"

namespace {

using kovsimtest::KovSimProcess;
using kovsimtest::query;
using Rows = std::vector<std::vector<std::string>>;

// The cast drops fractions of a millisecond, so the result can be just under the time really
// spent.
long elapsedMs(kov::Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kov::Clock::now() - start)
            .count());
}

std::string sha256(const std::string& data) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that gives back a string. On failure the test goes on with whatever hex holds.
    std::string hex;
    EXPECT_TRUE(kov::sha256Hex(data, hex));
    return hex;
}

// One client call with the value it returns on failure; every success
// value differs from it.
struct CallCase {
    // Also the word handed to "ctl fail", so it must be spelled as the service names the call.
    const char* name;
    std::function<int(KovClient&)> call;
    // Differs by call: 0 is the failure of sendReportString but the success of updateFeedback, so
    // no test may compare with one common value.
    int failure;
};

// Lists nine calls that need a registered client; registering and unregistering are left out. The
// path is captured by value, so the functions stay usable after the argument is gone. A call added
// here changes the count of injected failures expected further down.
std::vector<CallCase> everyCall(const std::string& file) {
    return {
        {"getSecurityLevel", [](KovClient& c) { return c.getSecurityLevel(); }, -1},
        {"getUpdate",
         [](KovClient& c) {
             // Version 0 asks for anything published. The tests that use this list publish
             // nothing, so the answer "no update" has to differ from the failure value -1.
             unsigned int version = 0;
             std::string text;
             return c.getUpdate(604, version, text);
         },
         -1},
        {"updateFeedback", [](KovClient& c) { return c.updateFeedback(604, 1, true); }, -1},
        {"checkFile",
         [file](KovClient& c) {
             int detail = 0;
             std::string text;
             return c.checkFile(file, detail, text);
         },
         KOV_HS_ERROR},
        {"getHeuristicPackSize", [](KovClient& c) { return c.getHeuristicPackSize(); }, 0},
        {"checkFiles",
         [file](KovClient& c) {
             std::vector<int> statuses, details;
             std::vector<std::string> texts;
             return c.checkFiles({file, file}, statuses, details, texts);
         },
         0},
        {"checkContent",
         [](KovClient& c) {
             int status = 0;
             std::string hash;
             return c.checkContent("data", "list_mounts", "/proc/mounts", "", 0, status, hash);
         },
         -1},
        {"sendReportString", [](KovClient& c) { return c.sendReportString("{}", 602); }, 0},
        {"addToLog", [](KovClient& c) { return c.addToLog(3, 7, "message"); }, 0},
    };
}

// Each test gets a service, folder and database of its own. The client finds the service through
// environment variables, which belong to the whole process, so two of these tests must not run at
// once in one program.
class KovClientTest : public ::testing::Test {
protected:
    // When the service does not start, the test body is not run, but TearDown still is. The build
    // flag decides whether that counts as a skip or as a failure.
    void SetUp() override {
        std::string error;
        if (!sim_.start(error)) {
#ifdef KOVSIM_TESTS_MAY_SKIP
            GTEST_SKIP() << "kov-sim cannot run here: " << error;
#else
            FAIL() << error;
#endif
        }
        setenv("KOV_SIM_SOCKET", sim_.socket().c_str(), 1);
        // A test that sets a short or long time-out leaves it in the environment; without this
        // line the next test in the same process would inherit it.
        unsetenv("KOV_SIM_TIMEOUT_MS");
        file_ = writeFile("plain.txt", "plain content\n");
    }

    // A service still running must end cleanly: exit status 0 also means
    // no sanitizer report in a sanitized build.
    void TearDown() override {
        // The service may be gone already: it never started, or the test stopped or killed it.
        // Only one that still runs can be asked for a clean exit.
        if (sim_.running()) {
            EXPECT_EQ(0, sim_.stop());
        }
    }

    void ctl(const std::vector<std::string>& args) {
        // The first word labels a failure, so args must not be empty. A failed command is reported
        // but does not end the test.
        EXPECT_EQ(0, sim_.ctl(args)) << args[0];
    }

    std::string writeFile(const std::string& name, const std::string& content) {
        std::string path = sim_.folder() + "/" + name;
        // The stream is a temporary, destroyed at the end of this statement, so the content is
        // flushed and the file closed before its path is handed out. Binary mode keeps the bytes
        // as given, and a file of the same name is replaced.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Reads the service's database directly rather than through the client, so a test can compare
    // what the client returned with what the service stored. Cells are compared as text, and a
    // null appears as "NULL".
    Rows records(const std::string& sql) { return query(sim_.db(), sql); }

    KovSimProcess sim_;
    std::string file_;
};

TEST_F(KovClientTest, RegistrationSucceedsOnlyWhenTheServiceAccepts) {
    KovClient accepted;
    EXPECT_NE(0, accepted.registerClient(602));

    ctl({"refuse-registration", "on"});
    KovClient refused;
    EXPECT_EQ(0, refused.registerClient(602));
    ctl({"refuse-registration", "off"});

    // The injected failure is used up by the first attempt, so the same object can register on its
    // second.
    ctl({"fail", "registerClient", "1"});
    KovClient failedOnce;
    EXPECT_EQ(0, failedOnce.registerClient(602));
    EXPECT_NE(0, failedOnce.registerClient(602));

    // A client number is recorded only with a successful registration; refused and failed ones
    // leave it null. The ctl commands in between leave no rows here.
    EXPECT_EQ((Rows{{"602", "ok"}, {"NULL", "refused"}, {"NULL", "failed (injected)"},
                    {"602", "ok"}}),
              records("SELECT client, result FROM calls ORDER BY id"));
}

TEST_F(KovClientTest, RegistrationFailsAtOnceWithoutAService) {
    // SIGTERM ends the service cleanly, socket file removed.
    EXPECT_EQ(0, sim_.stop());
    EXPECT_NE(0, access(sim_.socket().c_str(), F_OK));
    // A socket file without a service behind it, as a killed one leaves.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first because copy writes no terminating zero: taking at most one byte less than the
    // array leaves the last byte as the end of the path.
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string stale = sim_.folder() + "/stale.sock";
    stale.copy(address.sun_path, sizeof address.sun_path - 1);
    // Binding creates the socket file, and closing the descriptor does not remove it. As listen is
    // never called, a connection to it is refused.
    ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address));
    close(fd);

    // Covers two different errors of connecting: no file at the path, and a file nobody listens
    // on. Both must end well before a time-out could.
    for (const std::string& path : {sim_.socket(), stale}) {
        setenv("KOV_SIM_SOCKET", path.c_str(), 1);
        KovClient client;
        kov::Clock::time_point start = kov::Clock::now();
        EXPECT_EQ(0, client.registerClient(602)) << path;
        EXPECT_LT(elapsedMs(start), 500) << path;
        EXPECT_EQ(-1, client.getSecurityLevel());
    }
}

TEST_F(KovClientTest, UnregisteredClientFailsEveryCallWithoutAsking) {
    KovClient never;
    KovClient ended;
    ASSERT_NE(0, ended.registerClient(602));
    ended.unregisterClient();
    for (const CallCase& c : everyCall(file_)) {
        EXPECT_EQ(c.failure, c.call(never)) << c.name;
        EXPECT_EQ(c.failure, c.call(ended)) << c.name;
    }
    // Eighteen calls were made, nine on each object, and none left a row. The failures were
    // therefore decided in the client, and the two rows are those of the object that registered
    // and ended.
    EXPECT_EQ((Rows{{"registerClient"}, {"unregisterClient"}}),
              records("SELECT name FROM calls ORDER BY id"));
}

TEST_F(KovClientTest, CallsAnswerByTheContractAndAreRecorded) {
    const std::string five = "{\"tasks\":[]}\nsignature \xFF\x00 bytes";
    ctl({"level", "4"});
    // Two versions are published so that the client has a choice: holding 0 it must be given 5,
    // not 3. Holding 5 it gets a result other than 0, and its version is left alone.
    ctl({"publish", "3", writeFile("three", "three")});
    ctl({"publish", "5", writeFile("five", five)});
    ctl({"pack-size", "3"});

    KovClient client;
    ASSERT_NE(0, client.registerClient(602));
    EXPECT_EQ(4, client.getSecurityLevel());
    unsigned int version = 0;
    std::string text;
    EXPECT_EQ(0, client.getUpdate(604, version, text));
    EXPECT_EQ(5u, version);
    EXPECT_EQ(five, text);
    EXPECT_NE(0, client.getUpdate(604, version, text));  // nothing above 5
    EXPECT_EQ(5u, version);
    // 0 is success here, whichever verdict on the update is being told. The report and log calls
    // below succeed with a value other than 0.
    EXPECT_EQ(0, client.updateFeedback(604, 5, true));
    EXPECT_EQ(0, client.updateFeedback(604, 5, false));
    EXPECT_EQ(3, client.getHeuristicPackSize());
    const std::string report = "{\"35\":[{\"7\":\"list_mounts\"}],\"43\":5}";
    EXPECT_NE(0, client.sendReportString(report, 602));
    EXPECT_NE(0, client.addToLog(3, 17, "cannot read\n/proc/mounts"));
    client.unregisterClient();

    EXPECT_EQ((Rows{{"602", report}}), records("SELECT kind, text FROM reports"));
    EXPECT_EQ((Rows{{"3", "17", "cannot read\n/proc/mounts"}}),
              records("SELECT code, task_id, message FROM log_entries"));
    EXPECT_EQ((Rows{{"604", "5", "1"}, {"604", "5", "0"}}),
              records("SELECT kind, version, accepted FROM feedback ORDER BY id"));
    // The second getUpdate is recorded although it found nothing, and each call carries the number
    // given at registration.
    EXPECT_EQ((Rows{{"registerClient", "602"}, {"getSecurityLevel", "602"},
                    {"getUpdate", "602"}, {"getUpdate", "602"}, {"updateFeedback", "602"},
                    {"updateFeedback", "602"}, {"getHeuristicPackSize", "602"},
                    {"sendReportString", "602"}, {"addToLog", "602"},
                    {"unregisterClient", "602"}}),
              records("SELECT name, client FROM calls ORDER BY id"));
}

TEST_F(KovClientTest, FilesAreAnsweredFromTheVerdictsOfTheirHashes) {
    const std::string bad = writeFile("bad.bin", "malicious");
    // Larger than the client's read piece, so the hash is built in parts.
    const std::string bigContent(3 * 1024 * 1024 + 17, 'b');
    const std::string big = writeFile("big.bin", bigContent);
    const std::string missing = sim_.folder() + "/missing";
    const std::string folder = sim_.folder();  // not a regular file
    // The verdict belongs to the content's hash, not to a path; whatever file holds these bytes
    // gets it.
    ctl({"verdict", sha256("malicious"), "1", "7"});

    KovClient client;
    ASSERT_NE(0, client.registerClient(602));
    // Results are appended to what the vectors already hold.
    std::vector<int> statuses{9};
    std::vector<int> details{9};
    std::vector<std::string> texts{"earlier"};
    // The call succeeds although two of the four paths cannot be checked. Trouble with one file
    // shows in its own status, and the results stand in the order of the paths.
    EXPECT_NE(0, client.checkFiles({bad, big, missing, folder}, statuses, details, texts));
    EXPECT_EQ((std::vector<int>{9, KOV_HS_MALICIOUS, 0, KOV_HS_NOT_FOUND, KOV_HS_NOT_FOUND}),
              statuses);
    // One earlier entry and four new ones: a file that cannot be read still gets an entry in each
    // vector, with detail 0 and an empty hash, so the three stay aligned.
    EXPECT_EQ((std::vector<int>{9, 7, 0, 0, 0}), details);
    EXPECT_EQ((std::vector<std::string>{"earlier", sha256("malicious"), sha256(bigContent), "",
                                        ""}),
              texts);

    int detail = -5;
    std::string text;
    EXPECT_EQ(KOV_HS_MALICIOUS, client.checkFile(bad, detail, text));
    EXPECT_EQ(7, detail);
    EXPECT_EQ(sha256("malicious"), text);
    ctl({"verdict", sha256(bigContent), "-2", "0"});
    // A verdict of -2 gives the same value as a failed call. Here the hash in text shows that the
    // file was read and the service answered.
    EXPECT_EQ(KOV_HS_ERROR, client.checkFile(big, detail, text));
    EXPECT_EQ(sha256(bigContent), text);

    // Files that could not be read are recorded too, with status -1 and an error text. The
    // comparison in the query turns that text into 1 or 0, so its wording is not fixed by this
    // test.
    EXPECT_EQ((Rows{{"checkFiles", bad, "1", "0"}, {"checkFiles", big, "0", "0"},
                    {"checkFiles", missing, "-1", "1"}, {"checkFiles", folder, "-1", "1"},
                    {"checkFile", bad, "1", "0"}, {"checkFile", big, "-2", "0"}}),
              records("SELECT call, path, status, error != '' FROM file_checks ORDER BY id"));
}

TEST_F(KovClientTest, ContentIsAnsweredWithItsSha256UnlessFaulted) {
    std::string data;
    for (int i = 0; i < 4096; ++i) {
        // Since 7 is odd, each run of 256 steps yields every byte value once, zero and line break
        // included; 4096 steps make 16 such runs. For example, i = 37 gives 259, which is stored
        // as 3.
        data.push_back(static_cast<char>(i * 7));
    }
    KovClient client;
    ASSERT_NE(0, client.registerClient(602));
    // A value the service is not expected to give, so the check for 0 below proves that the call
    // wrote the status.
    int status = -9;
    std::string hash;
    EXPECT_EQ(0, client.checkContent(data, "list_mounts", "/proc/mounts", "", 0, status, hash));
    EXPECT_EQ(sha256(data), hash);
    EXPECT_EQ(0, status);

    // The fault changes only the answer: the call still succeeds, and the hash still has the 64
    // digits of a real one. The rows below hold the right hash both times, so a caller can notice
    // the fault only by comparing hashes.
    ctl({"wrong-hash", "on"});
    EXPECT_EQ(0, client.checkContent(data, "list_mounts", "/proc/mounts", "", 0, status, hash));
    EXPECT_NE(sha256(data), hash);
    EXPECT_EQ(64u, hash.size());

    // The data reached the service byte for byte.
    EXPECT_EQ((Rows{{"list_mounts", "/proc/mounts", sha256(data), data},
                    {"list_mounts", "/proc/mounts", sha256(data), data}}),
              records("SELECT type, description, sha256, data FROM contents ORDER BY id"));
}

TEST_F(KovClientTest, InjectedFailuresFailExactlyThatManyCalls) {
    KovClient client;
    ASSERT_NE(0, client.registerClient(602));
    for (const CallCase& c : everyCall(file_)) {
        // With a count of 2 the next two calls fail and the third is answered. Each case uses up
        // its own count before the next one starts.
        ctl({"fail", c.name, "2"});
        EXPECT_EQ(c.failure, c.call(client)) << c.name;
        EXPECT_EQ(c.failure, c.call(client)) << c.name;
        EXPECT_NE(c.failure, c.call(client)) << c.name;
    }
    // Nine calls failing twice each make 18. The third calls are recorded with another result and
    // are not counted.
    EXPECT_EQ((Rows{{"18"}}),
              records("SELECT count(*) FROM calls WHERE result = 'failed (injected)'"));
}

TEST_F(KovClientTest, SlowServiceFailsCallsWithinTheTimeOut) {
    const long timeoutMs = 300;
    const long marginMs = 700;
    setenv("KOV_SIM_TIMEOUT_MS", std::to_string(timeoutMs).c_str(), 1);
    KovClient client;
    ASSERT_NE(0, client.registerClient(602));
    // Comes after the registration, which would otherwise run into the time-out itself. The delay
    // is ten times the time-out, so waiting for the answer cannot pass for a timely failure.
    ctl({"delay", "3000"});

    kov::Clock::time_point start = kov::Clock::now();
    EXPECT_EQ(0, client.sendReportString("late", 602));
    long ms = elapsedMs(start);
    // The lower bound, 290 ms, shows that the client really waited and did not fail for some other
    // reason; the upper one, 1000 ms, that it gave up long before the answer at 3000 ms.
    EXPECT_GE(ms, timeoutMs - 10);
    EXPECT_LT(ms, timeoutMs + marginMs);

    // A fresh client has to make its connection and register while the service is slow, so the
    // time-out must bound that path too.
    KovClient another;
    start = kov::Clock::now();
    EXPECT_EQ(0, another.registerClient(602));
    EXPECT_LT(elapsedMs(start), timeoutMs + marginMs);

    // Once the service is quick again the client connects anew.
    ctl({"delay", "0"});
    EXPECT_NE(0, client.sendReportString("on time", 602));
    // The late report did reach the service; only its answer came too late.
    EXPECT_EQ((Rows{{"late"}, {"on time"}}), records("SELECT text FROM reports ORDER BY id"));
}

TEST_F(KovClientTest, ServiceKilledMidSessionFailsCallsWithoutSignals) {
    // A SIGPIPE would end this program.
    signal(SIGPIPE, SIG_DFL);
    KovClient client;
    ASSERT_NE(0, client.registerClient(602));
    EXPECT_NE(0, client.sendReportString("before", 602));
    sim_.kill();
    // The first call meets a connection that broke under it, the later ones a socket file with no
    // service behind it. Both must give the call's own failure value quickly.
    for (const CallCase& c : everyCall(file_)) {
        kov::Clock::time_point start = kov::Clock::now();
        EXPECT_EQ(c.failure, c.call(client)) << c.name;
        EXPECT_LT(elapsedMs(start), 500) << c.name;
    }

    // A new service on the same socket (the stale file is replaced): the
    // client registers again on its own.
    std::string error;
    ASSERT_TRUE(sim_.start(error)) << error;
    EXPECT_NE(0, client.sendReportString("after", 602));
    // The report sent before the kill is still there, so it had been stored by the time the client
    // got its answer, and the restarted service goes on with the same database.
    EXPECT_EQ((Rows{{"before"}, {"after"}}), records("SELECT text FROM reports ORDER BY id"));
}

TEST_F(KovClientTest, ServiceDyingDuringACallFailsThatCall) {
    // The three times belong together: the kill comes after 300 ms, the answer would come after
    // 5000 and the time-out after 10000. A call that ends within 3000 ms can only have noticed the
    // service's death.
    setenv("KOV_SIM_TIMEOUT_MS", "10000", 1);
    KovClient client;
    ASSERT_NE(0, client.registerClient(602));
    ctl({"delay", "5000"});
    std::thread killer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sim_.kill();
    });
    kov::Clock::time_point start = kov::Clock::now();
    EXPECT_EQ(0, client.addToLog(1, 2, "lost"));
    EXPECT_LT(elapsedMs(start), 3000);
    // A thread must be joined before its object is destroyed, or the program is terminated. The
    // checks above are therefore EXPECTs, which do not leave the test early.
    killer.join();
}

TEST_F(KovClientTest, SeveralClientsAreServedAtOnce) {
    const int clients = 8;
    const int reports = 25;
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread can count in its own
    // element without a lock.
    std::vector<int> accepted(clients, 0);
    for (int i = 0; i < clients; ++i) {
        // The index is captured by value because the loop changes it while the threads run; the
        // vector is shared by reference and outlives them through the joins below.
        threads.emplace_back([i, &accepted] {
            KovClient client;
            // Returning leaves this client's count at 0, which the main thread reports after the
            // joins.
            if (client.registerClient(600 + i) == 0) {
                return;
            }
            for (int r = 0; r < reports; ++r) {
                accepted[i] += client.sendReportString(std::to_string(r), 602) != 0;
            }
            client.unregisterClient();
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < clients; ++i) {
        EXPECT_EQ(reports, accepted[i]) << i;
    }
    // One connection per client, each with its reports in order.
    Rows perClient = records(
        "SELECT client, count(DISTINCT connection), group_concat(text, ',') "
        "FROM (SELECT * FROM reports ORDER BY id) GROUP BY client ORDER BY client");
    // Must be an ASSERT: the loop below indexes one row per client, and a missing row would be
    // read out of range.
    ASSERT_EQ(static_cast<std::size_t>(clients), perClient.size());
    std::string expected;
    for (int r = 0; r < reports; ++r) {
        expected += (r ? "," : "") + std::to_string(r);
    }
    for (int i = 0; i < clients; ++i) {
        // Client numbers run from 600 to 607, matching the query's order. A lost, doubled or
        // reordered report would change the joined text "0,1,2" up to 24, and a reconnect would
        // raise the connection count above 1.
        EXPECT_EQ((std::vector<std::string>{std::to_string(600 + i), "1", expected}),
                  perClient[i]);
    }
}

// `body` behind its frame header.
std::string framed(const std::string& body) {
    unsigned char header[kov::kFrameHeaderBytes];
    // The size counts the body alone, without the header; "garbage" is announced as 7 bytes.
    kov::putFrameHeader(static_cast<std::uint32_t>(body.size()), header);
    // The header is taken by length, since it can hold zero bytes that would end a C string.
    return std::string(reinterpret_cast<char*>(header), sizeof header) + body;
}

TEST_F(KovClientTest, BadFramesLeaveTheServiceServing) {
    const struct {
        const char* name;
        std::string bytes;
        // True for the two cases whose announced size is itself unacceptable. A body that arrives
        // whole but makes no sense costs the client only an error reply, and the connection stays
        // open.
        bool hangsUp;  // the service answers, then closes the connection
    } cases[] = {
        {"empty frame", std::string(4, '\0'), true},
        {"oversized frame", "\xFF\xFF\xFF\xFF", true},
        {"not JSON", framed("garbage"), false},
        {"nested too deep", framed("{\"a\":[[[[[[[[[[1]]]]]]]]]]}"), false},
        {"unknown call", framed("{\"call\":\"x\"}"), false},
    };
    for (const auto& c : cases) {
        // Works below KovClient, on the bare channel and without registering, because the client
        // offers no way to send a malformed frame.
        kov::Channel channel;
        std::string error;
        ASSERT_EQ(kov::Channel::kOk, channel.connect(sim_.socket(), kov::deadlineAfter(2000), error));
        ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()),
                  send(channel.fd(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL))
            << c.name;
        std::string body;
        Json::Value reply;
        ASSERT_EQ(kov::Channel::kOk, channel.receiveFrame(body, kov::deadlineAfter(2000), error))
            << c.name << ": " << error;
        ASSERT_TRUE(kov::parseMessage(body, reply, error)) << c.name;
        // Even a frame that cannot be understood is answered by a well-formed reply that says it
        // failed.
        EXPECT_FALSE(kov::isOkReply(reply, error)) << c.name;
        // Tells the two outcomes apart without sending more: a closed connection is noticed at
        // once, while an open one with nothing to say runs into the 100 ms deadline.
        kov::Channel::Result next = channel.receiveFrame(body, kov::deadlineAfter(100), error);
        EXPECT_EQ(c.hangsUp ? kov::Channel::kClosed : kov::Channel::kTimeout, next) << c.name;
    }
    // A frame cut short by a client that goes away.
    {
        kov::Channel channel;
        std::string error;
        ASSERT_EQ(kov::Channel::kOk, channel.connect(sim_.socket(), kov::deadlineAfter(2000), error));
        // Sends a four-byte header and two bytes of a longer body. The length is given by hand
        // because the literal begins with zero bytes.
        ASSERT_EQ(6, send(channel.fd(), "\0\0\0\x40{\"", 6, MSG_NOSIGNAL));
    }
    KovClient client;
    ASSERT_NE(0, client.registerClient(602));
    EXPECT_NE(0, client.sendReportString("still here", 602));
    // The refused sizes, the unreadable bodies and the unknown call each leave a row, the last
    // under the name it asked for. The frame cut short leaves none, and the service still accepts
    // a new client afterwards.
    EXPECT_EQ((Rows{{"(bad frame)"}, {"(bad frame)"}, {"(bad request)"}, {"(bad request)"},
                    {"x"}, {"registerClient"}, {"sendReportString"}}),
              records("SELECT name FROM calls ORDER BY id"));
}

}  // namespace

namespace {

// Two instances registered under the library's one number, on two threads
// at once, as the library uses them when a file check is left stuck with
// its client and a fresh client serves on: each gets its own answers, and
// the first going away (unregistered, destroyed) while the second works
// leaves the second serving.
TEST_F(KovClientTest, TwoInstancesOfOneNumberServeTwoThreadsAtOnce) {
    const std::string bad = writeFile("bad.bin", "malicious");
    ctl({"verdict", sha256("malicious"), "1", "7"});
    const int rounds = 30;
    struct Seen {
        int registered = 0;
        int checked = 0;
        int reported = 0;
    };
    // One element for each thread, written by that thread alone and read by the main one after the
    // joins, so plain integers are enough.
    Seen seen[2];
    std::atomic<int> firstGone(0);
    auto work = [&](int which) {
        // Held by pointer so that the first thread can destroy its client in the middle of the
        // run, not just at the end of the function.
        std::unique_ptr<KovClient> client(new KovClient());
        seen[which].registered = client->registerClient(602) != 0;
        for (int r = 0; r < rounds; ++r) {
            std::vector<int> statuses, details;
            std::vector<std::string> texts;
            int detail = 0;
            std::string text;
            // The vectors are made anew each round because results are appended to them. The plain
            // file has no verdict and gives 0 with detail 0, the bad one the malicious status with
            // detail 7; an answer mixed up between the threads would break one of these
            // comparisons.
            if (client->checkFiles({file_, bad}, statuses, details, texts) != 0 &&
                statuses == std::vector<int>{0, KOV_HS_MALICIOUS} &&
                details == std::vector<int>{0, 7} &&
                client->checkFile(bad, detail, text) == KOV_HS_MALICIOUS && detail == 7 &&
                text == sha256("malicious")) {
                ++seen[which].checked;
            }
            seen[which].reported +=
                client->sendReportString(std::to_string(which) + ":" + std::to_string(r), 602) !=
                0;
            // Checked after the round's work is counted, so the first client completes rounds 0 to
            // 15, which is 16 or rounds / 2 + 1.
            if (which == 0 && r == rounds / 2) {
                client->unregisterClient();
                client.reset();
                firstGone = 1;
                return;
            }
        }
        client->unregisterClient();
    };
    std::thread first(work, 0);
    std::thread second(work, 1);
    first.join();
    second.join();
    EXPECT_EQ(1, firstGone.load());
    EXPECT_EQ(1, seen[0].registered);
    EXPECT_EQ(1, seen[1].registered);
    EXPECT_EQ(rounds / 2 + 1, seen[0].checked);
    EXPECT_EQ(rounds / 2 + 1, seen[0].reported);
    EXPECT_EQ(rounds, seen[1].checked);
    EXPECT_EQ(rounds, seen[1].reported);
    // Both under the one number, each on its own connection.
    EXPECT_EQ((Rows{{"602", "2", std::to_string(rounds / 2 + 1 + rounds)}}),
              records("SELECT client, count(DISTINCT connection), count(*) FROM reports "
                      "GROUP BY client"));
}

}  // namespace
