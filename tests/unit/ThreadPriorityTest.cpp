// The worker's priority: the steps against a double whose calls can fail,
// and a real worker started by startThread, read back through /proc and
// ioprio_get while its cycle runs.
#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "FakeKovClient.h"
#include "LogCapture.h"
#include "QelGlobals.h"
#include "TestTasks.h"
#include "dlog.h"
#include "tasks/TTaskManager.h"
#include "utils/TThreadPriority.h"

namespace {

using qel::TThreadPriority;
using qeltest::LogCapture;

const int kLowestBestEffort =
    TThreadPriority::ioValue(TThreadPriority::kIoClassBestEffort, TThreadPriority::kIoLowestLevel);

// Records every call; each call fails with its errno when that is set.
class RecordingPriority : public TThreadPriority {
public:
    int niceErrno = 0;
    int getErrno = 0;
    int setErrno = 0;
    int currentIo = 0;
    std::vector<std::string> calls;

protected:
    pid_t threadId() override { return 4242; }
    int setNice(pid_t tid, int nice) override {
        calls.push_back("setNice " + std::to_string(tid) + " " + std::to_string(nice));
        return fail(niceErrno, 0);
    }
    int getIoPriority(pid_t tid) override {
        calls.push_back("getIoPriority " + std::to_string(tid));
        return fail(getErrno, currentIo);
    }
    int setIoPriority(pid_t tid, int value) override {
        calls.push_back("setIoPriority " + std::to_string(tid) + " " + std::to_string(value));
        return fail(setErrno, 0);
    }

private:
    static int fail(int error, int result) {
        if (error == 0) return result;
        errno = error;
        return -1;
    }
};

TEST(ThreadPriorityTest, LowersWhatItCanAndLogsTheRest) {
    const std::string setNice = "setNice 4242 19";
    const std::string getIo = "getIoPriority 4242";
    const std::string setIo = "setIoPriority 4242 " + std::to_string(kLowestBestEffort);
    const std::string cpuFailed = "Cannot lower the worker's CPU priority: Operation not permitted";
    const std::string ioGetFailed = "Cannot lower the worker's I/O priority: No such process";
    const std::string ioSetFailed = "Cannot lower the worker's I/O priority: Invalid argument";
    struct Case {
        const char* name;
        int niceErrno, getErrno, setErrno;
        int currentIo;
        bool lowered;
        std::vector<std::string> calls;
        std::vector<std::string> debug;
    };
    const Case cases[] = {
        {"class none (from nice)", 0, 0, 0, 0, true, {setNice, getIo, setIo}, {}},
        {"best effort, normal level", 0, 0, 0, TThreadPriority::ioValue(2, 4), true,
         {setNice, getIo, setIo}, {}},
        // Real time is above best effort: lowered too.
        {"real time", 0, 0, 0, TThreadPriority::ioValue(1, 0), true, {setNice, getIo, setIo}, {}},
        // Idle is below best effort: setting best effort would raise it.
        {"idle is kept", 0, 0, 0, TThreadPriority::ioValue(3, 0), true, {setNice, getIo}, {}},
        {"nice refused, I/O still lowered", EPERM, 0, 0, 0, false, {setNice, getIo, setIo},
         {cpuFailed}},
        {"I/O class unreadable", 0, ESRCH, 0, 0, false, {setNice, getIo}, {ioGetFailed}},
        {"I/O class refused", 0, 0, EINVAL, 0, false, {setNice, getIo, setIo}, {ioSetFailed}},
        {"both refused", EPERM, 0, EINVAL, 0, false, {setNice, getIo, setIo},
         {cpuFailed, ioSetFailed}},
    };
    for (const Case& c : cases) {
        RecordingPriority priority;
        priority.niceErrno = c.niceErrno;
        priority.getErrno = c.getErrno;
        priority.setErrno = c.setErrno;
        priority.currentIo = c.currentIo;
        LogCapture log;
        EXPECT_EQ(c.lowered, priority.lowerCallingThread()) << c.name;
        EXPECT_EQ(c.calls, priority.calls) << c.name;
        EXPECT_EQ(c.debug, log.messages(DLOG_DEBUG)) << c.name;
        EXPECT_EQ(c.debug.size(), log.messages().size()) << c.name;
    }
}

pid_t currentThreadId() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// The nice value (field 19) of a thread's stat line: the fields after the
// command's closing parenthesis begin with field 3.
bool niceOfStat(const std::string& stat, int& nice) {
    const std::string::size_type close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 19; ++i) {
        if (!(fields >> field)) return false;
    }
    nice = std::stoi(field);
    return true;
}

TEST(ThreadPriorityTest, NiceIsReadFromTheStatLine) {
    int nice = 0;
    const std::string stat =
        "4242 (we ird) (x) 1) S 1 4242 4242 0 -1 4194368 10 0 0 0 1 2 0 0 39 19 3 0 50 1000 200";
    ASSERT_TRUE(niceOfStat(stat, nice));
    EXPECT_EQ(19, nice);
    EXPECT_FALSE(niceOfStat("4242 (short) S 1 2", nice));
}

// A thread's nice value and I/O priority as the kernel shows them; false
// when either cannot be read.
struct ThreadPriorities {
    int nice = 0;
    int io = 0;
};
bool readPriorities(pid_t tid, ThreadPriorities& out) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat) || !niceOfStat(stat, out.nice)) return false;
    out.io = static_cast<int>(syscall(SYS_ioprio_get, 1, tid));
    return out.io >= 0;
}

// A thread's name as the kernel shows it ("" when it cannot be read).
std::string threadName(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(file, name);
    return name;
}

// Set once the worker's task has looked at its own name.
std::atomic<bool> workerLooked(false);

// Names the started worker only once its task has looked (or after 10 s),
// as a starting thread that the system runs late would.
int nameLate(pthread_t thread, const char* name) {
    for (int i = 0; i < 1000 && !workerLooked; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pthread_setname_np(thread, name);
}

// A cycle on a real worker: the worker runs under its own name at nice 19
// and the lowest best-effort I/O priority, while the host's thread keeps
// its own, during the cycle and after it.  The starting thread names the
// worker only after the cycle looked, so the worker's own name cannot
// depend on which of the two ran first.
TEST(ThreadPriorityTest, WorkerRunsLowWhileTheHostThreadKeepsItsPriority) {
    qeltest::FakeKovService::instance().reset();
    qeltest::FakeKovService::instance().allow("sendReportString");
    const pid_t host = currentThreadId();
    ThreadPriorities hostBefore;
    ASSERT_TRUE(readPriorities(host, hostBefore));
    const std::string hostName = threadName(host);
    ASSERT_NE("", hostName);

    if (qel::libMutex == nullptr) {
        qel::libMutex = new boost::mutex();  // lives on, as the library's does
    }
    qel::threadStarted = false;
    qel::TTaskManagerPtr manager = boost::make_shared<qel::TTaskManager>();
    boost::shared_ptr<qeltest::TestTask> task = boost::make_shared<qeltest::TestTask>("stat");
    task->createObject();
    task->testObject()->data = "x";
    struct Seen {
        pid_t worker = 0;
        bool read = false;
        ThreadPriorities own, host;
        std::string ownName, hostName;
    };
    auto seen = std::make_shared<Seen>();
    task->onRun = [seen, host] {
        seen->worker = currentThreadId();
        seen->read = readPriorities(seen->worker, seen->own) && readPriorities(host, seen->host);
        seen->ownName = threadName(seen->worker);
        seen->hostName = threadName(host);
        workerLooked = true;
    };
    manager->tasks.push_back(task);
    qel::taskManager = manager;

    LogCapture log;
    workerLooked = false;
    qel::nameStartedWorker = nameLate;
    // Its answer is whether the worker still runs, which it may not by the
    // time the late naming returns; the task's run count tells.
    qel::startThread();
    for (int i = 0; i < 1000 && qel::threadStarted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    qel::nameStartedWorker = pthread_setname_np;
    EXPECT_FALSE(qel::threadStarted);
    qel::taskManager.reset();
    qeltest::FakeKovService::instance().reset();

    ASSERT_EQ(1, task->runs);
    ASSERT_TRUE(seen->read);
    EXPECT_NE(host, seen->worker);
    EXPECT_EQ(19, seen->own.nice);
    EXPECT_EQ(kLowestBestEffort, seen->own.io);
    EXPECT_EQ(hostBefore.nice, seen->host.nice);
    EXPECT_EQ(hostBefore.io, seen->host.io);
    EXPECT_EQ("qel-worker", seen->ownName);
    EXPECT_EQ(hostName, seen->hostName);
    ThreadPriorities hostAfter;
    ASSERT_TRUE(readPriorities(host, hostAfter));
    EXPECT_EQ(hostBefore.nice, hostAfter.nice);
    EXPECT_EQ(hostBefore.io, hostAfter.io);
    for (const std::string& message : log.messages()) {
        EXPECT_EQ(std::string::npos, message.find("Cannot lower")) << message;
    }
}

}  // namespace
