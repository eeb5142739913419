// What a cycle's progress says of where it is, and when it says it.
#include <gtest/gtest.h>

#include <string>

#include "lib/TCycleProgress.h"

namespace {

// The time in seconds that testClock reports; the test moves it by hand, so no real waiting is
// needed.
int64_t now = 0;
int64_t testClock() {
    return now;
}

TEST(CycleProgress, SaysWhereALongCycleIs) {
    // The clock is shared by the whole class, so the real one is kept here and put back at the
    // end.
    int64_t (*realClock)() = qel::TCycleProgress::clockSeconds.exchange(testClock);
    qel::TCycleProgress progress;
    std::string text = "unchanged";
    now = 50;
    // Before any cycle, and in a short one, nothing is said.
    EXPECT_FALSE(progress.describeIfOlderThan(300, text));
    progress.startCycle();
    // 350 - 50 is exactly 300, which does not count as older than 300.
    now = 350;
    EXPECT_FALSE(progress.describeIfOlderThan(300, text));
    EXPECT_EQ("unchanged", text);

    const struct {
        const char* name;
        void (*move)(qel::TCycleProgress&);
        std::string text;
    } cases[] = {
        {"before the first task", [](qel::TCycleProgress&) {},
         "Cycle running for 301 s: starting for 301 s"},
        {"in a task", [](qel::TCycleProgress& p) { p.startTask("scan", 12); },
         "Cycle running for 301 s: task #12 scan for 1 s"},
        {"after the tasks",
         [](qel::TCycleProgress& p) { p.startStep("sending the error records and the report"); },
         "Cycle running for 301 s: sending the error records and the report for 1 s"},
        {"a task of negative id", [](qel::TCycleProgress& p) { p.startTask("stat", -5); },
         "Cycle running for 301 s: task #-5 stat for 1 s"},
    };
    // The cycle starts at 350, the move comes at 650 and the question at 651: 301 s for the cycle
    // and 1 s for the step. Without a move the step is as old as the cycle. Starting a new cycle
    // also drops the previous case's step.
    for (const auto& c : cases) {
        now = 350;
        progress.startCycle();
        now = 650;
        c.move(progress);
        now = 651;
        ASSERT_TRUE(progress.describeIfOlderThan(300, text)) << c.name;
        EXPECT_EQ(c.text, text) << c.name;
    }
    qel::TCycleProgress::clockSeconds = realClock;
}

}  // namespace
