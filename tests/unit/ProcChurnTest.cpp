// Process lists and statistics over the real /proc while processes start
// and end at a high rate: every read ends, its text is well formed, no
// record joins the files of two different processes, and a process that
// ends while it is read is left out without an error record.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <json/reader.h>

#include "ErrorRecords.h"
#include "dlog.h"
#include "object/TObjectProcesses.h"
#include "object/TObjectStat.h"
#include "observer/TObserver.h"

extern char** environ;

namespace {

// Starts short-lived children of two programs, as fast as they end, until
// told to stop.
class Churn {
public:
    Churn() : thread([this] { run(); }) {}
    ~Churn() {
        stop = true;
        thread.join();
    }
    int started() const { return count.load(); }

private:
    void run() {
        char sleepName[] = "sleep";
        char sleepTime[] = "0.002";
        char trueName[] = "true";
        char* sleepArgs[] = {sleepName, sleepTime, nullptr};
        char* trueArgs[] = {trueName, nullptr};
        std::vector<pid_t> running;
        while (!stop) {
            for (int i = 0; i < 8; ++i) {
                pid_t child;
                char** args = (count % 2 == 0) ? sleepArgs : trueArgs;
                if (posix_spawnp(&child, args[0], nullptr, nullptr, args, environ) == 0) {
                    running.push_back(child);
                    ++count;
                }
            }
            for (pid_t child : running) {
                waitpid(child, nullptr, 0);
            }
            running.clear();
        }
    }

    std::atomic<bool> stop{false};
    std::atomic<int> count{0};
    std::thread thread;
};

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

TEST(ProcChurn, ReadsStayWholeWhileProcessesComeAndGo) {
    dlog_set_discard(1);
    qel::TObserverPtr observer = boost::make_shared<qel::TObserver>();
    qel::TObjectProcesses all(1, false, 511, 2);
    qel::TObjectProcesses root(2, true, 511, 1);
    qel::TObjectStat stat(3);
    const std::string self = std::to_string(getpid());
    int reads = 0;
    int childRecords = 0;
    std::vector<std::string> records;
    // One child that lives through every read, besides the churning ones.
    char sleepName[] = "sleep";
    char sleepTime[] = "30";
    char* sleepArgs[] = {sleepName, sleepTime, nullptr};
    pid_t steady;
    ASSERT_EQ(0, posix_spawnp(&steady, "sleep", nullptr, nullptr, sleepArgs, environ));
    {
        Churn churn;
        // Two seconds of reads, and at least three however slow the
        // machine (an emulator) is.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (reads < 3 || (std::chrono::steady_clock::now() < end && reads < 200)) {
            qel::TErrorList errors;
            ASSERT_TRUE(all.check(observer, errors));
            ASSERT_TRUE(root.check(observer, errors));
            ASSERT_TRUE(stat.check(observer, errors));
            ++reads;
            for (const std::string& record : qeltest::recordTexts(errors)) {
                records.push_back(record);
            }
            Json::Value list;
            std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
            const std::string text = all.getData();
            std::string problem;
            ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &list, &problem))
                << problem;
            for (const Json::Value& record : list["processes"]) {
                if (record["ppid"].asInt64() != getpid()) {
                    continue;
                }
                ++childRecords;
                // A child is caught before its exec (still this program)
                // or as sleep or true; the name and the program must never
                // be those of the two different children.
                const std::string name = record["name"].asString();
                const std::string exe = baseName(record["exe"].asString());
                EXPECT_FALSE((name == "sleep" && exe == "true") || (name == "true" && exe == "sleep"))
                    << record.toStyledString();
                if (name == "sleep" || name == "true") {
                    EXPECT_TRUE(exe.empty() || exe == name) << record.toStyledString();
                }
            }
            const std::string usage = stat.getData();
            ASSERT_EQ(0u, usage.find("disk usage:\n"));
            EXPECT_EQ('\n', usage.back());
        }
        EXPECT_GT(churn.started(), 8);
    }
    kill(steady, SIGKILL);
    waitpid(steady, nullptr, 0);
    dlog_set_discard(0);
    EXPECT_GT(childRecords, 0);
    // Every process that could not be read had ended.
    EXPECT_EQ(std::vector<std::string>{}, records) << reads << " reads";
}

}  // namespace
