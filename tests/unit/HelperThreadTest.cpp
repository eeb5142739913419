// The helper thread and its watch: the /proc texts read on literal lines,
// and real helpers whose calls compute, wait in the kernel, wait in a way
// that does not count, or throw.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "utils/THelperThread.h"
#include "utils/TThreadWait.h"

namespace {

using qel::THelperThread;
using qel::TThreadWait;

TEST(ThreadWaitTest, ProcTextsAreRead) {
    char state = 0;
    uint64_t ticks = 0;
    ASSERT_TRUE(TThreadWait::parseStat(
        "4242 (we (i) rd) S 1 4242 4242 0 -1 4194368 10 0 0 0 7 5 0 0 39 19 3 0 50", state,
        ticks));
    EXPECT_EQ('S', state);
    EXPECT_EQ(12u, ticks);
    EXPECT_FALSE(TThreadWait::parseStat("4242 (short) R 1 2", state, ticks));
    EXPECT_FALSE(TThreadWait::parseStat("no parenthesis", state, ticks));

    uint64_t ran = 0;
    ASSERT_TRUE(TThreadWait::parseSchedstat("123456789 42 7\n", ran));
    EXPECT_EQ(123456789u, ran);
    EXPECT_FALSE(TThreadWait::parseSchedstat("x 1 2", ran));

    TThreadWait::Syscall call;
    ASSERT_TRUE(TThreadWait::parseSyscall("0 0x7 0x7ffd 0x1000 0x0 0x0 0x0 0x7ffc 0x7f00\n", call));
    EXPECT_EQ(0, call.number);
    EXPECT_EQ(7u, call.firstArgument);
    ASSERT_TRUE(TThreadWait::parseSyscall("running\n", call));
    EXPECT_EQ(-1, call.number);
    // A wait outside a system call: a page fault.
    ASSERT_TRUE(TThreadWait::parseSyscall("-1 0x7ffc 0x7f00\n", call));
    EXPECT_EQ(-1, call.number);
    EXPECT_FALSE(TThreadWait::parseSyscall("", call));
}

// A read that waits in the kernel until the test closes the far end.
class Pipe {
public:
    Pipe() { EXPECT_EQ(0, pipe2(ends, O_CLOEXEC)); }
    ~Pipe() {
        closeWriter();
        ::close(ends[0]);
    }
    void closeWriter() {
        if (ends[1] >= 0) {
            ::close(ends[1]);
            ends[1] = -1;
        }
    }
    int reader() const { return ends[0]; }

private:
    int ends[2] = {-1, -1};
};

void waitUntilNoneStuck() {
    for (int i = 0; i < 500 && THelperThread::stuckThreads() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(HelperThreadTest, CallsRunInOrderOnOneThreadOfTheirOwn) {
    THelperThread helper("qel-test", 300);
    auto seen = std::make_shared<std::vector<pid_t>>();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(THelperThread::Outcome::kReturned,
                  helper.run([seen] { seen->push_back(TThreadWait::callingThread()); }));
    }
    ASSERT_EQ(3u, seen->size());
    EXPECT_NE(TThreadWait::callingThread(), (*seen)[0]);
    EXPECT_EQ((*seen)[0], (*seen)[1]);
    EXPECT_EQ((*seen)[0], (*seen)[2]);
    // What the call threw reaches the caller; the helper serves on.
    EXPECT_THROW(helper.run([] { throw std::runtime_error("thrown"); }), std::runtime_error);
    EXPECT_EQ(THelperThread::Outcome::kReturned, helper.run([] {}));
}

// A call that computes for longer than the stuck time is never cut.
TEST(HelperThreadTest, ComputingIsNeverStuck) {
    THelperThread helper("qel-test", 200);
    auto spins = std::make_shared<uint64_t>(0);
    EXPECT_EQ(THelperThread::Outcome::kReturned, helper.run([spins] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
        while (std::chrono::steady_clock::now() < end) {
            ++*spins;
        }
    }));
    EXPECT_GT(*spins, 0u);
}

// A call that waits in the kernel is left after the stuck time; the helper
// takes no other call before it returned, then runs what waited for it.
TEST(HelperThreadTest, WaitingCallIsLeftAndTheHelperRefusesUntilItReturns) {
    auto pipe = std::make_shared<Pipe>();
    const int before = THelperThread::stuckThreads();
    std::atomic<bool> after(false);
    {
        THelperThread helper("qel-test", 200);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(THelperThread::Outcome::kStuck, helper.run([pipe] {
            char byte;
            while (read(pipe->reader(), &byte, 1) > 0) {
            }
        }));
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::milliseconds(200));
        EXPECT_LT(waited, std::chrono::milliseconds(2000));
        EXPECT_TRUE(helper.stuck());
        EXPECT_EQ(before + 1, THelperThread::stuckThreads());
        bool ran = false;
        EXPECT_EQ(THelperThread::Outcome::kStuck, helper.run([&ran] { ran = true; }));
        EXPECT_FALSE(ran);
        EXPECT_TRUE(helper.deferUntilReturned([&after] { after = true; }));
        pipe->closeWriter();
        waitUntilNoneStuck();
        EXPECT_TRUE(after);
        EXPECT_FALSE(helper.stuck());
        EXPECT_EQ(THelperThread::Outcome::kReturned, helper.run([&ran] { ran = true; }));
        EXPECT_TRUE(ran);
        EXPECT_FALSE(helper.deferUntilReturned([] {}));
    }
    EXPECT_EQ(before, THelperThread::stuckThreads());
}

// A wait the owner says does not count (the client's own sockets) is not
// stuck, however long.
TEST(HelperThreadTest, WaitThatDoesNotCountIsNotStuck) {
    auto pipe = std::make_shared<Pipe>();
    THelperThread helper("qel-test", 200);
    std::thread closer([pipe] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        pipe->closeWriter();
    });
    auto looked = std::make_shared<std::atomic<int>>(0);
    EXPECT_EQ(THelperThread::Outcome::kReturned,
              helper.run(
                  [pipe] {
                      char byte;
                      while (read(pipe->reader(), &byte, 1) > 0) {
                      }
                  },
                  [looked](pid_t) {
                      ++*looked;
                      return false;
                  }));
    closer.join();
    EXPECT_GT(*looked, 0);
}

}  // namespace
