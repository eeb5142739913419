// Cost of reading the stored rule set at start-up: the task manager's
// rebuild over a writable database of 1,000 records beside its floor, a
// bare sqlite3 loop that selects the same rows and parses each record with
// jsoncpp.  Both run in the same process; after the runs it prints the
// ratio rebuild / floor per record (goal: at most 2).  The logger stand-in
// discards the library's lines unformatted, since formatting them is the
// platform logger's work; the same rebuild with every line formatted is
// reported beside it.
//
//   qel_bench_rulestore [--benchmark_repetitions=N ...]   (N rounds, default 7)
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

#include "BenchFixtures.h"
#include "BenchRatio.h"
#include "tasks/TTaskManager.h"

namespace {

const int kRecords = 1000;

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
            ok = exec(db, "insert into tasks (task) values ('" + qelbench::benchTaskRecord(i) +
                          "');");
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

void managerRebuild(benchmark::State& state) {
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

void BM_ManagerRebuild(benchmark::State& state) {
    managerRebuild(state);
}

// The same with every log line formatted by the logger stand-in.
void BM_ManagerRebuildFormattedLog(benchmark::State& state) {
    qelbench::FormattedLog formatted;
    managerRebuild(state);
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
BENCHMARK(BM_ManagerRebuildFormattedLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, double> seconds = qelbench::runBenchmarks(argc, argv);
    const double rebuild = seconds["BM_ManagerRebuild"];
    const double floor = seconds["BM_Floor"];
    if (rebuild > 0 && floor > 0) {
        printf("\nrule-set read, %d records: %.2f us per record, floor %.2f us per record\n",
               kRecords, rebuild / kRecords * 1e6, floor / kRecords * 1e6);
        qelbench::printRatio("rebuild / floor", "BM_ManagerRebuild", "BM_Floor", 2.0);
        const double formatted = seconds["BM_ManagerRebuildFormattedLog"];
        if (formatted > 0) {
            printf("with the logger stand-in formatting every line: %.2f us per record,\n",
                   formatted / kRecords * 1e6);
            qelbench::printRatio("formatted / floor", "BM_ManagerRebuildFormattedLog", "BM_Floor",
                                 2.0);
        }
    }
    return 0;
}
