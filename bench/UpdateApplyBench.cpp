// Cost of applying a signed rule-set update of 20,000 records as the update
// task and the worker apply it: the SHA-256 of the text (kept to refuse a
// refused text unchecked when it comes again), the signature check, the
// parse into tasks, the write into the writable task database with its
// signed floor and the rebuild of the task list from that file.  Its floor, in the same run: one jsoncpp parse of the
// update's body and one transaction of prepared inserts of the records' texts
// into a file of the same schema.  After the runs it prints both figures, the
// ratio apply / floor (goal: at most 2) and the peak heap growth of one apply
// per MiB of update text.
//
//   qel_bench_apply [--benchmark_repetitions=N ...]   (N rounds, default 7)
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
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "BenchFixtures.h"
#include "BenchRatio.h"
#include "HeapCounter.h"
#include "QelGlobals.h"
#include "database/TQelDatabase.h"
#include "tasks/TTaskManager.h"
#include "tasks/TUpdateEnvelope.h"
#include "utils/sha256.h"

namespace {

const int kRecords = 20000;
const uint32_t kVersion = 42;

const char kSchema[] =
    "create table if not exists tasks (id integer primary key autoincrement, task text);"
    "create table if not exists version (paramkey VARCHAR(32) UNIQUE ON CONFLICT REPLACE, "
    "paramval VARCHAR(128));";

// The update text, signed with the development key (the built-in key unless
// the build was given another), the texts the library stores for its
// records, and a folder for the database files.
struct Update {
    std::string body;
    std::string text;
    std::vector<std::string> stored;
    std::string dir;
    bool ok = false;

    Update() {
        body = "{\"tasks\":[";
        for (int i = 0; i < kRecords; ++i) {
            body += (i ? "," : "") + qelbench::benchTaskRecord(i);
        }
        body += "]}";
        std::vector<unsigned char> signature;
        char pattern[] = "/tmp/qel-applybench-XXXXXX";
        dir = mkdtemp(pattern) != nullptr ? pattern : "";
        ok = !dir.empty() && sign(signature);
        text = body + "\n" + qel::bytesToHex(signature) + "\n";
        qel::TTaskList tasks;
        ok = ok && qel::TUpdateEnvelope::verifySignature(text) &&
             qel::TUpdateEnvelope::parseUpdate(text, kVersion, tasks);
        for (const qel::TTaskPtr& task : tasks) {
            stored.push_back(task->toJsonString());
        }
    }
    ~Update() {
        for (const char* name : {"/writable.db", "/writable.db-journal", "/floor.db",
                                 "/floor.db-journal"}) {
            unlink((dir + name).c_str());
        }
        rmdir(dir.c_str());
    }

    bool sign(std::vector<unsigned char>& signature) const {
        BIO* bio = BIO_new_file(QEL_BENCH_SIGNING_KEY, "r");
        EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                                       : nullptr;
        BIO_free_all(bio);
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        size_t length = 0;
        const unsigned char* data = reinterpret_cast<const unsigned char*>(body.data());
        bool done = key != nullptr && context != nullptr &&
                    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestSign(context, nullptr, &length, data, body.size()) == 1;
        if (done) {
            signature.resize(length);
            done = EVP_DigestSign(context, signature.data(), &length, data, body.size()) == 1;
            signature.resize(length);
        }
        EVP_MD_CTX_free(context);
        EVP_PKEY_free(key);
        return done;
    }
};

// Destroyed at exit, which removes its folder.
const Update& update() {
    static const Update instance;
    return instance;
}

// One apply, as the update task and then the worker make it.  False when
// any step fails.
bool apply(qel::TQelDatabase& database, qel::TTaskManager& manager) {
    const Update& u = update();
    qel::TTaskList tasks;
    std::vector<unsigned char> digest;
    if (!qel::genSha256(u.text, digest) || !qel::TUpdateEnvelope::verifySignature(u.text) ||
        !qel::TUpdateEnvelope::parseUpdate(u.text, kVersion, tasks) ||
        !database.writeTasks(tasks, kVersion, 1, kVersion)) {
        return false;
    }
    tasks.clear();
    manager.initTaskList();
    return manager.tasks.size() == static_cast<size_t>(kRecords) && manager.version == kVersion &&
           manager.signedFloor == kVersion;
}

void BM_ApplyUpdate(benchmark::State& state) {
    const Update& u = update();
    if (!u.ok) {
        state.SkipWithError("cannot make the update (is the built-in key the development key?)");
        return;
    }
    const std::string file = u.dir + "/writable.db";
    qel::TQelDatabase database(true);
    database.setFileName(file);
    qel::TTaskManager manager(file, u.dir + "/missing");
    for (auto _ : state) {
        if (!apply(database, manager)) {
            state.SkipWithError("the update was not applied");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The floor: the body parsed once, and the stored texts written in one
// transaction with one prepared insert, on a file opened as the library
// opens it.
void BM_Floor(benchmark::State& state) {
    const Update& u = update();
    if (!u.ok) {
        state.SkipWithError("cannot make the update");
        return;
    }
    const std::string file = u.dir + "/floor.db";
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (auto _ : state) {
        Json::Value root;
        bool ok = reader->parse(u.body.data(), u.body.data() + u.body.size(), &root, nullptr) &&
                  root["tasks"].size() == static_cast<Json::ArrayIndex>(kRecords);
        sqlite3* db = nullptr;
        sqlite3_stmt* insert = nullptr;
        ok = ok &&
             sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr) == SQLITE_OK &&
             exec(db, kSchema) && exec(db, "BEGIN; delete from tasks; delete from version;") &&
             sqlite3_prepare_v2(db, "insert into tasks (task) values (?);", -1, &insert,
                                nullptr) == SQLITE_OK;
        for (size_t i = 0; ok && i < u.stored.size(); ++i) {
            ok = sqlite3_bind_text(insert, 1, u.stored[i].data(),
                                   static_cast<int>(u.stored[i].size()),
                                   SQLITE_STATIC) == SQLITE_OK &&
                 sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
        }
        const int finalized = sqlite3_finalize(insert);
        ok = ok && finalized == SQLITE_OK && exec(db, "COMMIT;");
        ok = sqlite3_close(db) == SQLITE_OK && ok;
        benchmark::DoNotOptimize(root);
        if (!ok) {
            state.SkipWithError("the floor failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

BENCHMARK(BM_ApplyUpdate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

// The most the heap grows during one apply, per MiB of update text; -1 when
// the apply fails.
double peakPerMiB() {
    const Update& u = update();
    const std::string file = u.dir + "/writable.db";
    qel::TQelDatabase database(true);
    database.setFileName(file);
    qel::TTaskManager manager(file, u.dir + "/missing");
    const long long before = qelbench::heapInUse();
    qelbench::resetHeapPeak();
    if (!apply(database, manager)) {
        return -1;
    }
    const double mib = static_cast<double>(u.text.size()) / (1024.0 * 1024.0);
    return static_cast<double>(qelbench::heapPeak() - before) / (1024.0 * 1024.0) / mib;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, double> seconds = qelbench::runBenchmarks(argc, argv);
    const double applied = seconds["BM_ApplyUpdate"];
    const double floor = seconds["BM_Floor"];
    if (applied > 0 && floor > 0) {
        printf("\nupdate of %d records, %.2f MiB: apply %.1f ms, floor %.1f ms\n", kRecords,
               static_cast<double>(update().text.size()) / (1024.0 * 1024.0), applied * 1e3,
               floor * 1e3);
        qelbench::printRatio("apply / floor", "BM_ApplyUpdate", "BM_Floor", 2.0);
    }
    const double peak = peakPerMiB();
    if (peak >= 0) {
        printf("peak heap growth of one apply: %.1f MiB per MiB of update\n", peak);
    }
    qel::currentSecurityLevel = 0;
    return 0;
}
