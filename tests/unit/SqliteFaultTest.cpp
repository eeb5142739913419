// The task database under failing storage and memory: a VFS that wraps the
// default one fails the N-th open, read, write, sync or delete, and an
// allocator that wraps SQLite's fails the N-th allocation, for N = 1,
// 2, ... until a rule-set write and the read after it run without meeting
// the fault.  After every failure the file must open, pass SQLite's
// integrity check and hold exactly the rule set stored before or exactly the
// new one, in agreement with what the write reported.  The reads (readTasks,
// and the task manager's build of its list with the file as its writable
// and as its installed copy) yield the whole stored rule set, with its
// version and security level, or nothing; a read the fault did not meet,
// and every read after the fault is gone, yields it.
#include <sqlite3.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "LogCapture.h"
#include "QelGlobals.h"
#include "database/TQelDatabase.h"
#include "dlog.h"
#include "tasks/TTaskFactory.h"
#include "tasks/TTaskManager.h"

namespace {

using qeltest::LogCapture;
using qeltest::TempDir;

// --- Failing at the N-th call ---------------------------------------------

// Counts the calls of one kind while armed and says which to fail: the N-th
// only, or (sticky) the N-th and every one after it, as a disk that has
// gone bad keeps failing.
class FaultCounter {
public:
    void arm(long nth, bool sticky) {
        calls = 0;
        fired = false;
        this->sticky = sticky;
        this->nth = nth;
        armed = true;
    }
    void disarm() { armed = false; }
    bool hasFired() const { return fired; }

    // Whether this call fails.
    bool fail() {
        if (!armed) {
            return false;
        }
        const long n = ++calls;
        if (n == nth || (sticky && n > nth)) {
            fired = true;
            return true;
        }
        return false;
    }

private:
    std::atomic<bool> armed{false};
    std::atomic<bool> fired{false};
    std::atomic<bool> sticky{false};
    std::atomic<long> nth{0};
    std::atomic<long> calls{0};
};

// --- The failing VFS ------------------------------------------------------

// The calls a rule-set write and a read make.  (Truncating is left out: only
// the rollback of a write that already failed truncates the file.)
enum class VfsCall { kOpen, kRead, kWrite, kSync, kDelete };

const char* callName(VfsCall call) {
    switch (call) {
        case VfsCall::kOpen: return "xOpen";
        case VfsCall::kRead: return "xRead";
        case VfsCall::kWrite: return "xWrite";
        case VfsCall::kSync: return "xSync";
        case VfsCall::kDelete: return "xDelete";
    }
    return "?";
}

// What the unix VFS answers when the system call fails.
int failureCode(VfsCall call) {
    switch (call) {
        case VfsCall::kOpen: return SQLITE_CANTOPEN;
        case VfsCall::kRead: return SQLITE_IOERR_READ;
        case VfsCall::kWrite: return SQLITE_IOERR_WRITE;
        case VfsCall::kSync: return SQLITE_IOERR_FSYNC;
        case VfsCall::kDelete: return SQLITE_IOERR_DELETE;
    }
    return SQLITE_IOERR;
}

// A VFS that hands every call to the VFS that was the default when it was
// made, except the armed call, which fails at its N-th time.  While an
// instance lives it is the default VFS; the destructor makes the wrapped one
// the default again.  One instance at a time.
class FailingVfs {
public:
    FailingVfs() : real(sqlite3_vfs_find(nullptr)) {
        EXPECT_NE(nullptr, real);
        current = this;
        vfs = sqlite3_vfs();
        vfs.iVersion = real->iVersion;
        vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
        vfs.mxPathname = real->mxPathname;
        vfs.zName = "qel-failing";
        vfs.xOpen = &FailingVfs::open;
        vfs.xDelete = &FailingVfs::remove;
        vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
            return current->real->xAccess(current->real, name, flags, out);
        };
        vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
            return current->real->xFullPathname(current->real, name, size, out);
        };
        vfs.xDlOpen = [](sqlite3_vfs*, const char* name) {
            return current->real->xDlOpen(current->real, name);
        };
        vfs.xDlError = [](sqlite3_vfs*, int size, char* out) {
            current->real->xDlError(current->real, size, out);
        };
        vfs.xDlSym = [](sqlite3_vfs*, void* handle, const char* name) {
            return current->real->xDlSym(current->real, handle, name);
        };
        vfs.xDlClose = [](sqlite3_vfs*, void* handle) {
            current->real->xDlClose(current->real, handle);
        };
        vfs.xRandomness = [](sqlite3_vfs*, int size, char* out) {
            return current->real->xRandomness(current->real, size, out);
        };
        vfs.xSleep = [](sqlite3_vfs*, int us) { return current->real->xSleep(current->real, us); };
        vfs.xCurrentTime = [](sqlite3_vfs*, double* out) {
            return current->real->xCurrentTime(current->real, out);
        };
        vfs.xGetLastError = [](sqlite3_vfs*, int size, char* out) {
            return current->real->xGetLastError(current->real, size, out);
        };
        if (real->iVersion >= 2) {
            vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
                return current->real->xCurrentTimeInt64(current->real, out);
            };
        }
        if (real->iVersion >= 3) {
            vfs.xSetSystemCall = [](sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
                return current->real->xSetSystemCall(current->real, name, call);
            };
            vfs.xGetSystemCall = [](sqlite3_vfs*, const char* name) {
                return current->real->xGetSystemCall(current->real, name);
            };
            vfs.xNextSystemCall = [](sqlite3_vfs*, const char* name) {
                return current->real->xNextSystemCall(current->real, name);
            };
        }
        EXPECT_EQ(SQLITE_OK, sqlite3_vfs_register(&vfs, 1));
        EXPECT_EQ(&vfs, sqlite3_vfs_find(nullptr));
    }

    ~FailingVfs() {
        EXPECT_EQ(SQLITE_OK, sqlite3_vfs_register(real, 1));
        EXPECT_EQ(SQLITE_OK, sqlite3_vfs_unregister(&vfs));
        EXPECT_EQ(real, sqlite3_vfs_find(nullptr));
        current = nullptr;
    }

    // Fails the nth call of `call` (and, sticky, every later one).
    void arm(VfsCall which, long nth, bool sticky) {
        call = which;
        counter.arm(nth, sticky);
    }
    void disarm() { counter.disarm(); }
    bool hasFired() const { return counter.hasFired(); }

    // The name of the wrapped VFS, for connections of the test's own.
    const char* realName() const { return real->zName; }

private:
    // Our part of an open file, followed by the wrapped VFS's part.
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };

    static sqlite3_file* realFile(sqlite3_file* file) {
        return reinterpret_cast<File*>(file)->real;
    }

    bool failing(VfsCall which) { return call == which && counter.fail(); }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                    int* outFlags) {
        File* own = reinterpret_cast<File*>(file);
        own->base.pMethods = nullptr;
        own->real = reinterpret_cast<sqlite3_file*>(own + 1);
        if (current->failing(VfsCall::kOpen)) {
            return failureCode(VfsCall::kOpen);
        }
        const int rc = current->real->xOpen(current->real, name, own->real, flags, outFlags);
        // SQLite closes a file whose methods are set, even after a failed
        // open.
        if (own->real->pMethods != nullptr) {
            own->base.pMethods = &methods;
        }
        return rc;
    }

    static int remove(sqlite3_vfs*, const char* name, int syncDir) {
        if (current->failing(VfsCall::kDelete)) {
            return failureCode(VfsCall::kDelete);
        }
        return current->real->xDelete(current->real, name, syncDir);
    }

    static int close(sqlite3_file* file) {
        sqlite3_file* real = realFile(file);
        return real->pMethods->xClose(real);
    }
    static int read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
        if (current->failing(VfsCall::kRead)) {
            return failureCode(VfsCall::kRead);
        }
        sqlite3_file* real = realFile(file);
        return real->pMethods->xRead(real, out, amount, offset);
    }
    static int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
        if (current->failing(VfsCall::kWrite)) {
            return failureCode(VfsCall::kWrite);
        }
        sqlite3_file* real = realFile(file);
        return real->pMethods->xWrite(real, data, amount, offset);
    }
    static int truncate(sqlite3_file* file, sqlite3_int64 size) {
        sqlite3_file* real = realFile(file);
        return real->pMethods->xTruncate(real, size);
    }
    static int sync(sqlite3_file* file, int flags) {
        if (current->failing(VfsCall::kSync)) {
            return failureCode(VfsCall::kSync);
        }
        sqlite3_file* real = realFile(file);
        return real->pMethods->xSync(real, flags);
    }
    static int fileSize(sqlite3_file* file, sqlite3_int64* size) {
        sqlite3_file* real = realFile(file);
        return real->pMethods->xFileSize(real, size);
    }
    static int lock(sqlite3_file* file, int level) {
        sqlite3_file* real = realFile(file);
        return real->pMethods->xLock(real, level);
    }
    static int unlock(sqlite3_file* file, int level) {
        sqlite3_file* real = realFile(file);
        return real->pMethods->xUnlock(real, level);
    }
    static int checkReservedLock(sqlite3_file* file, int* out) {
        sqlite3_file* real = realFile(file);
        return real->pMethods->xCheckReservedLock(real, out);
    }
    static int fileControl(sqlite3_file* file, int op, void* arg) {
        sqlite3_file* real = realFile(file);
        return real->pMethods->xFileControl(real, op, arg);
    }
    static int sectorSize(sqlite3_file* file) {
        sqlite3_file* real = realFile(file);
        return real->pMethods->xSectorSize(real);
    }
    static int deviceCharacteristics(sqlite3_file* file) {
        sqlite3_file* real = realFile(file);
        return real->pMethods->xDeviceCharacteristics(real);
    }
    // Shared memory (WAL) and memory mapping are handed on where the
    // wrapped file has them; a rollback journal uses neither.
    static int shmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
        sqlite3_file* real = realFile(file);
        if (real->pMethods->iVersion < 2) {
            return SQLITE_IOERR_SHMMAP;
        }
        return real->pMethods->xShmMap(real, page, size, extend, out);
    }
    static int shmLock(sqlite3_file* file, int offset, int n, int flags) {
        sqlite3_file* real = realFile(file);
        if (real->pMethods->iVersion < 2) {
            return SQLITE_IOERR_SHMLOCK;
        }
        return real->pMethods->xShmLock(real, offset, n, flags);
    }
    static void shmBarrier(sqlite3_file* file) {
        sqlite3_file* real = realFile(file);
        if (real->pMethods->iVersion >= 2) {
            real->pMethods->xShmBarrier(real);
        }
    }
    static int shmUnmap(sqlite3_file* file, int deleteFlag) {
        sqlite3_file* real = realFile(file);
        if (real->pMethods->iVersion < 2) {
            return SQLITE_OK;
        }
        return real->pMethods->xShmUnmap(real, deleteFlag);
    }
    static int fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
        sqlite3_file* real = realFile(file);
        if (real->pMethods->iVersion < 3) {
            *out = nullptr;
            return SQLITE_OK;
        }
        return real->pMethods->xFetch(real, offset, amount, out);
    }
    static int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
        sqlite3_file* real = realFile(file);
        if (real->pMethods->iVersion < 3) {
            return SQLITE_OK;
        }
        return real->pMethods->xUnfetch(real, offset, page);
    }

    static const sqlite3_io_methods methods;
    static FailingVfs* current;

    sqlite3_vfs* real;
    sqlite3_vfs vfs;
    std::atomic<VfsCall> call{VfsCall::kOpen};
    FaultCounter counter;

    FailingVfs(const FailingVfs&) = delete;
    FailingVfs& operator=(const FailingVfs&) = delete;
};

const sqlite3_io_methods FailingVfs::methods = {
    3,
    &FailingVfs::close,
    &FailingVfs::read,
    &FailingVfs::write,
    &FailingVfs::truncate,
    &FailingVfs::sync,
    &FailingVfs::fileSize,
    &FailingVfs::lock,
    &FailingVfs::unlock,
    &FailingVfs::checkReservedLock,
    &FailingVfs::fileControl,
    &FailingVfs::sectorSize,
    &FailingVfs::deviceCharacteristics,
    &FailingVfs::shmMap,
    &FailingVfs::shmLock,
    &FailingVfs::shmBarrier,
    &FailingVfs::shmUnmap,
    &FailingVfs::fetch,
    &FailingVfs::unfetch,
};

FailingVfs* FailingVfs::current = nullptr;

// --- The failing allocator ------------------------------------------------

// SQLite's allocator, wrapped so that the N-th allocation (malloc or
// realloc) fails while armed.  The allocator can only be changed while
// SQLite is shut down, so the constructor shuts it down, installs the
// wrapper and initialises it again; the destructor does the same with the
// allocator it found.  No connection may be open meanwhile.
class FailingAllocator {
public:
    FailingAllocator() {
        current = this;
        EXPECT_EQ(SQLITE_OK, sqlite3_shutdown());
        EXPECT_EQ(SQLITE_OK, sqlite3_config(SQLITE_CONFIG_GETMALLOC, &saved));
        sqlite3_mem_methods wrapped = saved;
        wrapped.xMalloc = [](int size) -> void* {
            return current->counter.fail() ? nullptr : current->saved.xMalloc(size);
        };
        wrapped.xRealloc = [](void* old, int size) -> void* {
            return current->counter.fail() ? nullptr : current->saved.xRealloc(old, size);
        };
        EXPECT_EQ(SQLITE_OK, sqlite3_config(SQLITE_CONFIG_MALLOC, &wrapped));
        EXPECT_EQ(SQLITE_OK, sqlite3_initialize());
    }

    ~FailingAllocator() {
        counter.disarm();
        EXPECT_EQ(SQLITE_OK, sqlite3_shutdown());
        EXPECT_EQ(SQLITE_OK, sqlite3_config(SQLITE_CONFIG_MALLOC, &saved));
        EXPECT_EQ(SQLITE_OK, sqlite3_initialize());
        current = nullptr;
    }

    void arm(long nth, bool sticky) { counter.arm(nth, sticky); }
    void disarm() { counter.disarm(); }
    bool hasFired() const { return counter.hasFired(); }

private:
    static FailingAllocator* current;

    sqlite3_mem_methods saved;
    FaultCounter counter;

    FailingAllocator(const FailingAllocator&) = delete;
    FailingAllocator& operator=(const FailingAllocator&) = delete;
};

FailingAllocator* FailingAllocator::current = nullptr;

// --- Rule sets and what a file holds --------------------------------------

// A rule set as the file stores it: the task records in row order, and the
// rows of the version table ("key|value", by key).
struct RuleSet {
    std::vector<std::string> records;
    std::vector<std::string> params;
    bool operator==(const RuleSet& other) const {
        return records == other.records && params == other.params;
    }
};

void PrintTo(const RuleSet& set, std::ostream* out) {
    *out << set.records.size() << " records " << testing::PrintToString(set.params);
}

// What a connection of the test's own, on the wrapped VFS, finds in the
// file: whether it opens, the integrity check's answer, the row ids and the
// rule set.  Opening for writing lets SQLite roll back a journal left by a
// write that failed.
struct Found {
    bool opened = false;
    std::string integrity;
    std::vector<int64_t> ids;
    RuleSet rules;
};

Found examine(const std::string& path, const char* vfsName) {
    Found found;
    sqlite3* db = nullptr;
    found.opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, vfsName) == SQLITE_OK;
    auto each = [&](const char* query, auto onRow) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, query, -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << query << ": " << sqlite3_errmsg(db);
            return;
        }
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            onRow(stmt);
        }
        if (rc != SQLITE_DONE) {
            ADD_FAILURE() << query << ": " << sqlite3_errmsg(db);
        }
        sqlite3_finalize(stmt);
    };
    auto text = [](sqlite3_stmt* stmt, int column) {
        const unsigned char* value = sqlite3_column_text(stmt, column);
        return std::string(value != nullptr ? reinterpret_cast<const char*>(value) : "");
    };
    if (found.opened) {
        each("PRAGMA integrity_check;", [&](sqlite3_stmt* stmt) {
            found.integrity += (found.integrity.empty() ? "" : "\n") + text(stmt, 0);
        });
        each("select id, task from tasks order by id;", [&](sqlite3_stmt* stmt) {
            found.ids.push_back(sqlite3_column_int64(stmt, 0));
            found.rules.records.push_back(text(stmt, 1));
        });
        each("select paramkey, paramval from version order by paramkey;",
             [&](sqlite3_stmt* stmt) {
                 found.rules.params.push_back(text(stmt, 0) + "|" + text(stmt, 1));
             });
    }
    sqlite3_close(db);
    return found;
}

qel::TTaskList makeTasks(const std::vector<std::string>& records, uint32_t version) {
    qel::TTaskList list;
    qel::TTaskFactory factory;
    for (const std::string& record : records) {
        EXPECT_TRUE(factory.getTasks(list, record, version)) << record;
    }
    return list;
}

// The rule set that writing `list` with `version`, `level` and the signed
// floor `version` stores.
RuleSet ruleSetOf(const qel::TTaskList& list, uint32_t version, int32_t level) {
    RuleSet set;
    for (const qel::TTaskPtr& task : list) {
        set.records.push_back(task->toJsonString());
    }
    set.params = {"seclevel|" + std::to_string(level), "signedfloor|" + std::to_string(version),
                  "version|" + std::to_string(version)};
    return set;
}

const uint32_t kOldVersion = 4;
const int32_t kOldLevel = 1;
const uint32_t kNewVersion = 9;
const int32_t kNewLevel = 3;

// What a read through the library yielded: its result, the tasks (their
// records and row ids), the version and the library-wide security level.
struct ReadBack {
    bool result = false;
    uint32_t version = 0;
    int32_t level = 0;
    std::vector<std::string> records;
    std::vector<int64_t> ids;
    std::vector<std::string> types;
};

void collect(const qel::TTaskList& tasks, ReadBack& back) {
    for (const qel::TTaskPtr& task : tasks) {
        back.records.push_back(task->toJsonString());
        back.ids.push_back(task->getRecordId());
        back.types.push_back(task->type());
    }
}

// Values that no read of these files yields: what a read must leave in
// place when it does not read them.
const uint32_t kUnreadVersion = 123456;
const int32_t kUnreadLevel = 77;

// TQelDatabase::readTasks on the writable copy at `path`.
ReadBack readWithDatabase(const std::string& path) {
    ReadBack back;
    back.version = kUnreadVersion;
    qel::currentSecurityLevel = kUnreadLevel;
    qel::TQelDatabase database(true);
    database.setFileName(path);
    qel::TTaskList tasks;
    back.result = database.readTasks(tasks, back.version);
    back.level = qel::currentSecurityLevel;
    collect(tasks, back);
    return back;
}

// The task manager's build of the task list, as qelInit runs it, from the
// writable and the installed copy at these paths.
ReadBack readWithManager(const std::string& writable, const std::string& installed) {
    ReadBack back;
    qel::currentSecurityLevel = kUnreadLevel;
    qel::TTaskManager manager(writable, installed);
    manager.initTaskList();
    back.version = manager.version;
    back.level = qel::currentSecurityLevel;
    collect(manager.tasks, back);
    return back;
}

std::string param(const Found& found, const std::string& key) {
    for (const std::string& row : found.rules.params) {
        if (row.compare(0, key.size() + 1, key + "|") == 0) {
            return row.substr(key.size() + 1);
        }
    }
    return "(none)";
}

// A read that yields tasks yields the whole stored rule set, each task with
// its row id, and the stored version; it sets the stored security level,
// or, only when the fault met it (`affected`), may leave the level as it
// was.
void expectWholeRuleSet(const ReadBack& back, const Found& found, bool affected) {
    EXPECT_EQ(found.rules.records, back.records);
    EXPECT_EQ(found.ids, back.ids);
    EXPECT_EQ(param(found, "version"), std::to_string(back.version));
    if (!affected || back.level != kUnreadLevel) {
        EXPECT_EQ(param(found, "seclevel"), std::to_string(back.level));
    }
}

// readTasks succeeds with the whole rule set, or, only when the fault met
// it, fails and yields nothing: no task and the level unchanged; a version
// it set is the stored one.
void expectDatabaseRead(const ReadBack& back, const Found& found, bool affected,
                        const char* what) {
    SCOPED_TRACE(what);
    if (back.result || !affected) {
        EXPECT_TRUE(back.result);
        expectWholeRuleSet(back, found, affected);
        return;
    }
    EXPECT_TRUE(back.records.empty());
    EXPECT_EQ(kUnreadLevel, back.level);
    if (back.version != kUnreadVersion) {
        EXPECT_EQ(param(found, "version"), std::to_string(back.version));
    }
}

// The manager builds its list from the file, or, only when the fault met
// the read, from nothing: a list of the update task it adds, version 0 and
// the level unchanged.
void expectManagerRead(const ReadBack& back, const Found& found, bool affected,
                       const char* what) {
    SCOPED_TRACE(what);
    if (!affected || back.ids != std::vector<int64_t>{-1}) {
        expectWholeRuleSet(back, found, affected);
        return;
    }
    EXPECT_EQ(std::vector<std::string>{"update"}, back.types);
    EXPECT_EQ(0u, back.version);
    EXPECT_EQ(kUnreadLevel, back.level);
}

// Arms and disarms one kind of fault.
struct Fault {
    bool sticky;
    std::function<void(long nth)> arm;
    std::function<void()> disarm;
    std::function<bool()> fired;
};

class SqliteFaultTest : public ::testing::Test {
protected:
    SqliteFaultTest()
        : oldTasks(makeTasks({"{\"taskType\":\"update\"}",
                              "{\"taskType\":\"list_mounts\",\"id\":7,\"settings\":{\"ns\":1}}",
                              "{\"taskType\":\"check_file\",\"id\":8,\"securityLevel\":1,"
                              "\"settings\":{\"files\":[\"/bin/sh\",\"/etc/passwd\"]}}"},
                             kOldVersion)),
          newTasks(makeTasks({"{\"taskType\":\"update\"}",
                              "{\"taskType\":\"list_dir\",\"id\":11,\"settings\":"
                              "{\"dir\":\"/tmp\",\"depth\":2,\"inode\":1}}",
                              "{\"taskType\":\"stat\",\"id\":12}",
                              "{\"taskType\":\"list_mounts\",\"id\":13,\"securityLevel\":2,"
                              "\"maxRunCount\":5,\"settings\":{\"ns\":1}}"},
                             kNewVersion)),
          oldRules(ruleSetOf(oldTasks, kOldVersion, kOldLevel)),
          newRules(ruleSetOf(newTasks, kNewVersion, kNewLevel)) {}

    void TearDown() override { qel::currentSecurityLevel = 0; }

    // For N = 1, 2, ...: a file holding the old rule set; the fault armed at
    // its N-th call; the new rule set written, then read back by readTasks
    // and by the task manager, as its writable and as its installed copy;
    // the fault disarmed, the file read back once more and examined on
    // `vfsName`.  Ends with the first N that none of them reaches, where all
    // must succeed.  The number of N tried.
    long runUntilUntouched(const Fault& fault, const char* vfsName) {
        const long kMostCalls = 20000;
        for (long nth = 1; nth <= kMostCalls; ++nth) {
            SCOPED_TRACE("fault at call " + std::to_string(nth));
            TempDir dir;
            const std::string file = dir.path(".qeldfl6020");
            const std::string missing = dir.path("installed/.qeldfl6020");
            qel::TQelDatabase database(true);
            database.setFileName(file);
            LogCapture log;
            if (!database.writeTasks(oldTasks, kOldVersion, kOldLevel, kOldVersion)) {
                ADD_FAILURE() << "the old rule set was not stored";
                return nth;
            }
            log.clear();

            // Whether the fault met a step: it fired by the step's end, and
            // not before it unless every call fails from then on.
            bool firedBefore = false;
            auto affected = [&] {
                const bool fired = fault.fired();
                const bool met = fired && (fault.sticky || !firedBefore);
                firedBefore = fired;
                return met;
            };
            fault.arm(nth);
            const bool written = database.writeTasks(newTasks, kNewVersion, kNewLevel, kNewVersion);
            const bool inWrite = affected();
            const ReadBack read = readWithDatabase(file);
            const bool inRead = affected();
            const ReadBack built = readWithManager(file, missing);
            const bool inBuild = affected();
            // The installed copy is only ever read: a journal that the reads
            // before could not roll back makes its read fail.
            const bool journalLeft = qeltest::fileExists(file + "-journal");
            const ReadBack installed = readWithManager(missing, file);
            const bool inInstalled = affected() || journalLeft;
            fault.disarm();

            // The library on its own after the fault, before anything else
            // touches the file and whatever journal lies beside it.
            const ReadBack after = readWithDatabase(file);
            const Found found = examine(file, vfsName);

            if (!fault.fired()) {
                EXPECT_TRUE(written);
                EXPECT_EQ(newRules, found.rules);
                expectDatabaseRead(read, found, false, "read without a fault");
                expectManagerRead(built, found, false, "writable copy");
                expectManagerRead(installed, found, false, "installed copy");
                return nth;
            }
            SCOPED_TRACE(inWrite  ? "failed in the write"
                         : inRead ? "failed in the read"
                         : inBuild ? "failed in the build from the writable copy"
                                   : "failed in the build from the installed copy");
            const bool isOld = found.rules == oldRules;
            const bool isNew = found.rules == newRules;
            EXPECT_TRUE(found.opened);
            EXPECT_EQ("ok", found.integrity);
            EXPECT_TRUE(isOld || isNew) << testing::PrintToString(found.rules);
            // A write reported as done is stored; one reported as failed left
            // the old rule set in place.  Only a write the fault met fails.
            EXPECT_EQ(written, isNew);
            EXPECT_TRUE(written || inWrite);
            expectDatabaseRead(read, found, inRead, "read under the fault");
            expectManagerRead(built, found, inBuild, "writable copy");
            expectManagerRead(installed, found, inInstalled, "installed copy");
            expectDatabaseRead(after, found, false, "read after the fault");
            if (HasFailure()) {
                ADD_FAILURE() << "warnings of the write and the reads:\n"
                              << testing::PrintToString(log.messages(DLOG_WARN));
                return nth;
            }
        }
        ADD_FAILURE() << "still failing after " << kMostCalls << " calls";
        return kMostCalls;
    }

    const qel::TTaskList oldTasks;
    const qel::TTaskList newTasks;
    const RuleSet oldRules;
    const RuleSet newRules;
};

TEST_F(SqliteFaultTest, EveryFailingFileCallLeavesTheOldOrTheNewRuleSet) {
    FailingVfs vfs;
    const std::string realName = vfs.realName();
    const struct {
        VfsCall call;
        bool sticky;
    } cases[] = {
        {VfsCall::kOpen, false},     {VfsCall::kOpen, true},     {VfsCall::kRead, false},
        {VfsCall::kRead, true},      {VfsCall::kWrite, false},   {VfsCall::kWrite, true},
        {VfsCall::kSync, false},     {VfsCall::kSync, true},     {VfsCall::kDelete, false},
        {VfsCall::kDelete, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(callName(c.call)) + (c.sticky ? " from the N-th on" : " once"));
        const Fault fault = {c.sticky, [&](long nth) { vfs.arm(c.call, nth, c.sticky); },
                             [&] { vfs.disarm(); }, [&] { return vfs.hasFired(); }};
        // Each kind of call is made at least once on the way.
        EXPECT_GT(runUntilUntouched(fault, realName.c_str()), 1);
        if (HasFailure()) {
            return;
        }
    }
}

TEST_F(SqliteFaultTest, EveryFailingAllocationLeavesTheOldOrTheNewRuleSet) {
    FailingAllocator allocator;
    for (const bool sticky : {false, true}) {
        SCOPED_TRACE(sticky ? "from the N-th allocation on" : "one allocation");
        const Fault fault = {sticky, [&](long nth) { allocator.arm(nth, sticky); },
                             [&] { allocator.disarm(); }, [&] { return allocator.hasFired(); }};
        EXPECT_GT(runUntilUntouched(fault, nullptr), 1);
        if (HasFailure()) {
            return;
        }
    }
}

}  // namespace
