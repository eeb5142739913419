// Cost of reading the stored rule set at start-up: the task manager's
// rebuild over a writable database of 1,000 records beside its floor, a
// bare sqlite3 loop that selects the same rows and parses each record with
// jsoncpp.  Both run in the same process; after the runs it prints the
// ratio rebuild / floor per record (goal: at most 2).
//
//   qel_bench_rulestore [--benchmark_repetitions=N ...]   (default 5 repetitions)
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/reader.h>

#include "dlog.h"
#include "tasks/TTaskManager.h"

namespace {

const int kRecords = 1000;

void dropLine(void*, log_id_t, int, const char*, const char*) {}

// A writable database of kRecords task records in a temporary folder.
class RuleSetFile {
public:
    RuleSetFile() {
        char pattern[] = "/tmp/qel-bench-XXXXXX";
        dir = mkdtemp(pattern) != nullptr ? pattern : "";
        path = dir + "/.qeldfl6020";
        sqlite3* db = nullptr;
        ok = !dir.empty() && sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
             exec(db,
                  "create table tasks (id integer primary key autoincrement, task text);"
                  "create table version (paramkey VARCHAR(32) UNIQUE ON CONFLICT REPLACE, "
                  "paramval VARCHAR(128));"
                  "insert into version values ('version', 42);"
                  "insert into version values ('seclevel', 1);"
                  "begin;");
        for (int i = 0; ok && i < kRecords; ++i) {
            // Records of different shapes: minimal, full, with settings.
            std::string record;
            switch (i % 3) {
                case 0: record = "{\"taskType\":\"update\"}"; break;
                case 1:
                    record = "{\"taskType\":\"update\",\"id\":" + std::to_string(i) +
                             ",\"enabled\":1,\"securityLevel\":0,\"maxRunCount\":-1,"
                             "\"settings\":{}}";
                    break;
                default:
                    record = "{\"taskType\":\"update\",\"id\":" + std::to_string(i) +
                             ",\"enabled\":\"yes\",\"maxRunCount\":5,\"settings\":"
                             "{\"paths\":[\"/usr/bin\",\"/opt/usr/apps\"],\"depth\":3}}";
            }
            ok = exec(db, "insert into tasks (task) values ('" + record + "');");
        }
        ok = ok && exec(db, "commit;");
        sqlite3_close(db);
    }
    ~RuleSetFile() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }

    std::string dir;
    std::string path;
    bool ok = false;

private:
    static bool exec(sqlite3* db, const std::string& sql) {
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
};

RuleSetFile& ruleSet() {
    static RuleSetFile file;
    return file;
}

void BM_ManagerRebuild(benchmark::State& state) {
    if (!ruleSet().ok) {
        state.SkipWithError("cannot create the database");
        return;
    }
    qel::TTaskManager manager(ruleSet().path, ruleSet().dir + "/missing");
    for (auto _ : state) {
        manager.initTaskList();
        if (manager.tasks.size() != static_cast<size_t>(kRecords)) {
            state.SkipWithError("wrong number of tasks");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// The floor: the same rows read and parsed with nothing else done.
void BM_Floor(benchmark::State& state) {
    if (!ruleSet().ok) {
        state.SkipWithError("cannot create the database");
        return;
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_stmt* stmt = nullptr;
        int parsed = 0;
        if (sqlite3_open_v2(ruleSet().path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
                SQLITE_OK &&
            sqlite3_prepare_v2(db, "select id, task from tasks;", -1, &stmt, nullptr) ==
                SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                const char* text = static_cast<const char*>(sqlite3_column_blob(stmt, 1));
                const int size = sqlite3_column_bytes(stmt, 1);
                Json::Value value;
                parsed += reader->parse(text, text + size, &value, nullptr) ? 1 : 0;
                benchmark::DoNotOptimize(value);
            }
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        if (parsed != kRecords) {
            state.SkipWithError("wrong number of records");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_ManagerRebuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

// Keeps the best time per iteration of each benchmark for the ratio; the
// best of several repetitions is the least disturbed by other load.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                const std::string name = run.run_name.function_name;
                const double time = run.GetAdjustedRealTime();
                if (seconds.count(name) == 0 || time < seconds[name]) seconds[name] = time;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    // The logger's output is the platform's business; the library's own work
    // is what is measured.
    dlog_set_hook(dropLine, nullptr);
    // Five repetitions unless asked otherwise; the best of them is compared.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    args.insert(args.begin() + 1, &repetitions[0]);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double rebuild = reporter.seconds["BM_ManagerRebuild"];
    const double floor = reporter.seconds["BM_Floor"];
    if (rebuild > 0 && floor > 0) {
        printf("\nrule-set read, %d records: %.2f us per record, floor %.2f us per record\n",
               kRecords, rebuild / kRecords * 1000.0, floor / kRecords * 1000.0);
        printf("ratio rebuild / floor = %.2f (goal <= 2.00)\n", rebuild / floor);
    }
    benchmark::Shutdown();
    return 0;
}
