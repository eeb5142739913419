// What a check cycle owns of the file-system seam: its budget's records and
// warnings, the observers it serves, and what it leaves to the next cycle.
#include <errno.h>

#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ErrorRecords.h"
#include "FakeFileSystem.h"
#include "LogCapture.h"
#include "DbTestSupport.h"
#include "TempDir.h"
#include "dlog.h"
#include "fs/TCallBudget.h"
#include "fs/TMountProbe.h"
#include "lib/TCycleFileSystem.h"
#include "observer/TObserver.h"

namespace {

using qeltest::FakeFileSystem;
using qeltest::FsCall;
using qeltest::LogCapture;

// Each record of the budget becomes a console record of its task; "Too
// slow: " ones and a mount table that cannot be read are logged at WARN,
// when the cycle starts or when the records are taken.
TEST(CycleFileSystem, RecordsAndWarningsOfTheSeam) {
    struct Charge {
        const char* key;
        long ms;
        qel::TMountProbe::Outcome outcome;
    };
    struct Case {
        const char* what;
        bool tableFails;
        std::vector<Charge> charges;
        std::vector<std::string> records;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"nothing spent", false, {{"/a", 10, qel::TMountProbe::kReturned}}, {}, {}},
        {"a budget spent",
         false,
         {{"/a", 6000, qel::TMountProbe::kReturned}, {"/a", 5000, qel::TMountProbe::kReturned}},
         {"console: Too slow: /a"},
         {"Too slow: /a"}},
        {"a full share",
         false,
         {{"/a", 0, qel::TMountProbe::kAllCeiling}},
         {"console: Stuck calls at their ceiling: all (16)"},
         {}},
        {"no mount table", true, {}, {}, {"Cannot read /proc/self/mountinfo"}},
    };
    for (const Case& c : cases) {
        FakeFileSystem fake;
        if (c.tableFails) {
            fake.failWhen(FsCall::kOpen, "/proc/self/mountinfo", EACCES);
        }
        LogCapture log;
        qel::TCycleFileSystem::Carried carried;
        qel::TErrorList errors;
        {
            qel::TCycleFileSystem cycle(carried, fake);
            qel::TMountProbe::Request request;
            for (const Charge& charge : c.charges) {
                cycle.budget().charge(charge.key, charge.ms, charge.outcome, request);
            }
            cycle.report(7, errors);
            cycle.report(7, errors);
        }
        EXPECT_EQ(c.records, qeltest::recordTexts(errors, 7)) << c.what;
        EXPECT_EQ(c.warnings, log.messages(DLOG_WARN)) << c.what;
    }
}

// A served observer reads through the cycle's guard, over the cycle's
// calls, and charges its own bounded calls to the cycle's budget; after
// the cycle it reads through what it did before.
TEST(CycleFileSystem, ServedObserversReadThroughTheCycle) {
    qeltest::TempDir dir;
    const std::string file = dir.path("f");
    qeltest::writeFile(file, "text\n");
    FakeFileSystem before;
    FakeFileSystem calls;
    qel::TObserverPtr observer = boost::make_shared<qel::TObserver>();
    observer->setFileSystem(&before);
    std::string text;
    qel::TCycleFileSystem::Carried carried;
    {
        qel::TCycleFileSystem cycle(carried, calls);
        cycle.serve(observer);
        cycle.serve(observer);
        EXPECT_EQ(&cycle.budget(), observer->cycleBudget());
        ASSERT_TRUE(observer->readProcfsFile(file, text));
        EXPECT_EQ("text\n", text);
        EXPECT_EQ(1, calls.count(FsCall::kOpen, file));
        EXPECT_EQ(0, before.count(FsCall::kOpen, file));
    }
    EXPECT_EQ(nullptr, observer->cycleBudget());
    ASSERT_TRUE(observer->readProcfsFile(file, text));
    EXPECT_EQ(1, calls.count(FsCall::kOpen, file));
    EXPECT_EQ(1, before.count(FsCall::kOpen, file));
    observer->setFileSystem(nullptr);
}

// A key that spent its budget starts the next cycle with one wait, and
// gets its whole budget back after a cycle within it.
TEST(CycleFileSystem, WhatSpentItsBudgetIsCarriedToTheNextCycle) {
    FakeFileSystem fake;
    LogCapture log;
    qel::TCycleFileSystem::Carried carried;
    qel::TMountProbe::Request request;
    const qel::TCallBudget::Limits limits;
    {
        qel::TCycleFileSystem cycle(carried, fake);
        cycle.budget().charge("/a", limits.budgetMs, qel::TMountProbe::kReturned, request);
    }
    EXPECT_EQ(std::set<std::string>{"/a"}, carried.spent);
    for (const long expected : {limits.spentBudgetMs, limits.budgetMs}) {
        qel::TCycleFileSystem cycle(carried, fake);
        long limit = 0;
        EXPECT_TRUE(cycle.budget().admit("/a", limit));
        EXPECT_EQ(expected, limit);
    }
}

}  // namespace
