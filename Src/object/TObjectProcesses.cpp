#include "object/TObjectProcesses.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <exception>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <json/value.h>
#include <json/writer.h>

#include "object/TProcessListBounds.h"
#include "observer/TErrorKovLogMsg.h"
#include "fs/TCallBudget.h"
#include "observer/TErrorSimpleConsoleMsg.h"
#include "fs/TMountProbe.h"
#include "observer/TObserver.h"
#include "utils/JsonText.h"
#include "utils/QelLog.h"
#include "utils/TProcFileReader.h"
#include "utils/ThreadName.h"
#include "utils/enumprocdir.h"
#include "utils/sha256.h"

namespace qel {

namespace {

// The blank-separated words of a text, one after the other, as stream
// extraction would see them.
class Words {
public:
    explicit Words(std::string_view text) : text(text), pos(0) {}

    // The next word; empty at the end of the text.
    std::string_view next() {
        while (pos < text.size() && isBlank(text[pos])) {
            ++pos;
        }
        const size_t start = pos;
        while (pos < text.size() && !isBlank(text[pos])) {
            ++pos;
        }
        return text.substr(start, pos - start);
    }

private:
    static bool isBlank(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    std::string_view text;
    size_t pos;
};

// A whole word of decimal digits, with an optional sign, within [min, max].
bool parseInteger(std::string_view word, int64_t min, int64_t max, int64_t& value) {
    bool negative = false;
    if (!word.empty() && (word[0] == '-' || word[0] == '+')) {
        negative = word[0] == '-';
        word.remove_prefix(1);
    }
    if (word.empty()) {
        return false;
    }
    // Accumulated as a negative number, which reaches the minimum of int64.
    int64_t result = 0;
    const int64_t limit = std::numeric_limits<int64_t>::min();
    for (char c : word) {
        if (c < '0' || c > '9') {
            return false;
        }
        const int digit = c - '0';
        if (result < (limit + digit) / 10) {
            return false;
        }
        result = result * 10 - digit;
    }
    if (!negative) {
        if (result == limit) {
            return false;
        }
        result = -result;
    }
    if (result < min || result > max) {
        return false;
    }
    value = result;
    return true;
}

bool parseInt32(std::string_view word, int32_t& value) {
    int64_t wide = 0;
    if (!parseInteger(word, std::numeric_limits<int32_t>::min(),
                      std::numeric_limits<int32_t>::max(), wide)) {
        return false;
    }
    value = static_cast<int32_t>(wide);
    return true;
}

// The fields of a stat file up to the parent pid; `rest` is what follows.
bool parseStatHead(std::string_view text, std::string& name, int32_t& pid, int32_t& ppid,
                   std::string_view& rest) {
    // The name is the one field that may hold blanks and parentheses; the
    // kernel writes nothing after it that could hold a ")".
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return false;
    }
    Words head(text.substr(0, open));
    if (!parseInt32(head.next(), pid) || !head.next().empty()) {
        return false;
    }
    Words tail(text.substr(close + 1));
    const std::string_view state = tail.next();
    if (state.size() != 1 || !parseInt32(tail.next(), ppid)) {
        return false;
    }
    name.assign(text.data() + open + 1, close - open - 1);
    rest = text.substr(close + 1);
    return true;
}

// The thread count, the 20th field, from the text after the name.
bool parseStatThreads(std::string_view rest, int64_t& threads) {
    Words words(rest);
    words.next();  // state
    words.next();  // parent pid
    // pgrp, session, tty_nr, tpgid, flags, four fault counts, utime, stime,
    // cutime, cstime, priority, nice.
    int64_t skipped = 0;
    for (int i = 0; i < 15; ++i) {
        if (!parseInteger(words.next(), std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max(), skipped)) {
            return false;
        }
    }
    return parseInteger(words.next(), std::numeric_limits<int64_t>::min(),
                        std::numeric_limits<int64_t>::max(), threads);
}

// The pid that a process directory's name stands for; false for a name
// that no parent id written in decimal can reach ("01", or too large).
bool directoryPid(const std::string& dir, int32_t& pid) {
    const size_t slash = dir.rfind('/');
    const std::string_view name =
        std::string_view(dir).substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.size() > 1 && name[0] == '0') {
        return false;
    }
    return parseInt32(name, pid) && pid >= 0;
}

// What one process directory gave.
struct Process {
    enum State {
        kNoUid,    // status unreadable or without a user id
        kGone,     // ended while it was read: its folder went meanwhile
        kSkipped,  // not listed: not root's while only root's are, or no stat
        kListed,
        kStuck,    // its read of `lost` was left behind, stuck
    };

    State state = kNoUid;
    bool statRead = false;
    int32_t pid = 0;
    int32_t ppid = 0;
    int64_t threads = 0;
    uint32_t uid = 0;
    size_t envPosition = 0;
    std::string name;
    std::string exe;
    std::string cmd;
    std::string parent;
    // Files whose read was lost: left behind stuck, or not made for a full
    // share of stuck calls ("cmdline", "environ"; "" for the folder).
    std::vector<const char*> lost;
};

// The distinct environments in the order met.  They are known by their
// SHA-256, not their text, so that the bounds may cut a text of the table
// later and a process with the same environment still finds its entry.
// The table's texts stay in place, since room for one text per process is
// reserved up front.
class EnvironmentTable {
public:
    EnvironmentTable(std::vector<std::string>& texts, size_t processes) : texts(texts) {
        texts.reserve(processes);
    }

    // The position of `text`, which is moved into the table when new; then
    // `added` is set.
    size_t positionOf(std::string& text, bool& added) {
        added = false;
        std::vector<unsigned char> digest;
        const bool hashed = genSha256(text, digest);
        std::string key(digest.begin(), digest.end());
        if (hashed) {
            const auto found = index.find(key);
            if (found != index.end()) {
                return found->second;
            }
        }
        // Without a digest the text gets an entry of its own.
        const size_t position = texts.size();
        texts.push_back(std::move(text));
        if (hashed) {
            index.emplace(std::move(key), position);
        }
        added = true;
        return position;
    }

    std::string& operator[](size_t position) { return texts[position]; }

private:
    std::vector<std::string>& texts;
    std::unordered_map<std::string, size_t> index;
};

// Where the reader thread is: the call it is in, since when (atomic, so
// that marking a call costs no lock), and what it read of the process
// before (under the run's lock).
struct Heartbeat {
    std::atomic<int64_t> sinceMs{0};  // 0: in no call
    std::atomic<size_t> index{0};
    std::atomic<const char*> file{""};
    // The user of the process read, once known.
    TMountProbe::Request owner;
    // What was read of the process `headIndex` (and its user) before its
    // command line, environment and link.
    size_t headIndex = SIZE_MAX;
    Process head;
};

int64_t coarseMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What the reader thread gives of one process: the raw fields, before the
// list's bounds and environment table are applied on the worker.
struct Piece {
    size_t index = 0;
    Process process;
    std::string env;
    bool cmdCut = false;
    bool envCut = false;
    // Not read: a call on this process from before is still pending.
    bool hung = false;
    // Its command line and environment not read: the share of stuck calls
    // of its user, or all, is full.
    TMountProbe::Outcome ceiling = TMountProbe::kReturned;
};

struct Reader;

// One reader thread's run over the process folders from `next` on.  The
// worker waits, takes the pieces as they come, and tells a stuck call from
// a slow one by the thread's state; a run whose call is stuck is left to
// its thread, with everything it holds, and a new run goes on after that
// process.  Everything but the reader's own reader is under `mutex`.
struct ReadRun {
    // The most bytes of pieces the worker has not taken yet: the reader
    // waits past it, so that what a stuck reader holds is bounded.
    static constexpr size_t kBacklog = 1024 * 1024;

    std::shared_ptr<const std::vector<std::string>> dirs;
    TFileSystem* fs = nullptr;
    bool rootOnly = false;
    uint32_t filter = 0;
    size_t next = 0;
    // False for a read made on the worker's own thread, without deadlines:
    // then nothing watches the marks of its calls, and the worker takes all
    // pieces at the end.
    bool supervised = true;
    // Whether any call was stuck when the run began.  Only the worker
    // leaves calls behind, and it waits on this run meanwhile, so without
    // one then no process of the run is hung and no share full: the run
    // asks the probe's registry nothing.
    bool anyStuck = true;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Piece> ready;
    size_t readyBytes = 0;
    bool done = false;
    bool abandoned = false;
    int tid = 0;
    Heartbeat beat;
    // The thread that reads it (only compared: its thread owns it).
    const Reader* reader = nullptr;
};

// Marks the reader in a call for its scope.
class Beat {
public:
    Beat(ReadRun& run, size_t index, const char* file) : run(run) {
        run.beat.index.store(index, std::memory_order_relaxed);
        run.beat.file.store(file, std::memory_order_relaxed);
        run.beat.sinceMs.store(coarseMs(), std::memory_order_release);
    }
    ~Beat() { run.beat.sinceMs.store(0, std::memory_order_release); }

private:
    ReadRun& run;
};

// A command line or environment as the observer reads it, at most
// kFieldCap bytes of it, or `fallback` when it cannot be read or is empty.
// True when the file held more than the cap.
bool readField(TProcFileReader& reader, const std::string& dir, const char* file,
               const char* fallback, std::string& text) {
    bool cut = false;
    if (!reader.readText(file, dir + '/' + file, text, TProcessListBounds::kFieldCap, &cut) ||
        text.empty()) {
        text = fallback;
        return false;
    }
    return cut;
}

// The log line of an exception met reading the stat file of `dir`.
void warnStatException(const std::exception& e, const std::string& dir) {
    QEL_WARN("Exception " << e.what() << " on stat file read " << quotedPath(dir + "/stat"));
}

// Reads every file of `dir` that the list needs, each once, through one
// descriptor of the folder, so that they all come from one process.  The
// stat file is read even of processes that are not listed, since they may
// be ancestors of listed ones.  On the reader thread.
void readProcess(ReadRun& run, TProcFileReader& reader, size_t index, Piece& piece) {
    const std::string& dir = (*run.dirs)[index];
    Process& process = piece.process;
    if (run.anyStuck && TMountProbe::isHung(dir)) {
        piece.hung = true;
        return;
    }
    {
        Beat beat(run, index, "");
        reader.openDir(dir);
    }
    const bool readThreads = (run.filter & TObjectProcesses::kThreads) != 0;
    {
        Beat beat(run, index, "stat");
        process.name = TObjectProcesses::readStatProcFile(reader, dir, process.pid, process.ppid,
                                                          process.threads, readThreads,
                                                          &process.statRead);
    }
    bool threadsRead = true;
    if (!process.statRead && readThreads) {
        // Not listed without its thread count, yet an ancestor by its name.
        threadsRead = false;
        try {
            int64_t unused = 0;
            process.statRead = TObjectProcesses::parseStat(reader.bytes(), process.name,
                                                           process.pid, process.ppid, unused,
                                                           false);
        } catch (const std::exception& e) {
            warnStatException(e, dir);
            process.statRead = false;
        }
    }
    bool uidRead = false;
    try {
        Beat beat(run, index, "status");
        uidRead = reader.read("status") == TProcFileReader::kRead &&
                  TObjectProcesses::parseStatusUid(reader.bytes(), process.uid);
    } catch (const std::exception& e) {
        QEL_WARN("Exception " << e.what() << " on PID file read "
                              << quotedPath(dir + "/status"));
        uidRead = false;
    }
    if (!uidRead) {
        process.state = reader.dirGone() ? Process::kGone : Process::kNoUid;
        return;
    }
    if ((run.rootOnly && process.uid != 0) || !process.statRead || !threadsRead) {
        process.state = Process::kSkipped;
        return;
    }
    process.state = Process::kListed;
    // These reads wait for the process's memory map, which it may hold for
    // good (one of its threads faulting a page of a hung file system).
    TMountProbe::Request owner;
    owner.hasUser = true;
    owner.user = process.uid;
    {
        std::lock_guard<std::mutex> lock(run.mutex);
        run.beat.owner = owner;
        run.beat.headIndex = index;
        run.beat.head = process;
    }
    piece.ceiling =
        run.anyStuck && (run.filter & (TObjectProcesses::kCmd | TObjectProcesses::kEnv)) != 0
            ? TMountProbe::share(owner)
            : TMountProbe::kReturned;
    if (run.filter & TObjectProcesses::kCmd) {
        if (piece.ceiling != TMountProbe::kReturned) {
            process.lost.push_back("cmdline");
            process.cmd = "?";
        } else {
            Beat beat(run, index, "cmdline");
            piece.cmdCut = readField(reader, dir, "cmdline", "?", process.cmd);
        }
    }
    if (run.filter & TObjectProcesses::kEnv) {
        if (piece.ceiling != TMountProbe::kReturned) {
            process.lost.push_back("environ");
            piece.env = "<error>";
        } else {
            Beat beat(run, index, "environ");
            piece.envCut = readField(reader, dir, "environ", "<error>", piece.env);
        }
    }
    if (run.filter & TObjectProcesses::kExe) {
        try {
            Beat beat(run, index, "exe");
            if (!reader.readLink("exe", process.exe)) {
                process.exe.clear();
            }
        } catch (const std::exception&) {
            process.exe.clear();
        }
    }
}

// Reads `run` from `next` on, handing each piece over, until the end or
// until the worker left it behind.  False when it was left behind.  On the
// reader thread `tid`.
bool readRun(const std::shared_ptr<ReadRun>& run, int tid) {
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->tid = tid;
    }
    try {
        TProcFileReader reader(*run->fs);
        for (size_t i = run->next; i < run->dirs->size(); ++i) {
            Piece piece;
            piece.index = i;
            readProcess(*run, reader, i, piece);
            std::unique_lock<std::mutex> lock(run->mutex);
            if (run->abandoned) {
                // Left behind in a call that returned at last.
                lock.unlock();
                TMountProbe::release((*run->dirs)[run->beat.index.load()]);
                return false;
            }
            run->readyBytes += piece.process.cmd.size() + piece.env.size() +
                               piece.process.exe.size() + piece.process.name.size() + 64;
            run->ready.push_back(std::move(piece));
            if (run->supervised && run->readyBytes >= ReadRun::kBacklog) {
                run->changed.notify_all();
                run->changed.wait(lock, [&run] {
                    return run->abandoned || run->readyBytes < ReadRun::kBacklog;
                });
            }
        }
    } catch (...) {
        // Only memory exhaustion gets here; the list ends where it got.
    }
    // No call is marked now, so the worker cannot leave this run behind.
    std::lock_guard<std::mutex> lock(run->mutex);
    run->done = true;
    run->changed.notify_all();
    return true;
}

// A reader thread kept from one list read to the next, as the spare probe
// is, so that a read pays no thread start: it waits for its next run
// between reads.  One left behind with a stuck call ends once the call
// returned, deleting its Reader, and the next read starts a new one.  The
// worker and the thread share it under `mutex`.
struct Reader {
    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<ReadRun> next;
};

// The kept reader, if any, under `mutex` (objects of tests may read from
// more threads than one).  It is dropped while its run is abandoned, under
// the run's lock, before its thread can see that and end.
struct SpareReader {
    std::mutex mutex;
    Reader* reader = nullptr;
};

// Constant-initialised, with nothing to destroy: a reader may outlive
// everything else.
SpareReader spare;

void* readerMain(void* argument) {
    nameCallingThread(kReaderThreadName);
    Reader* const self = static_cast<Reader*>(argument);
    const int tid = static_cast<int>(::syscall(SYS_gettid));
    for (;;) {
        std::shared_ptr<ReadRun> run;
        {
            std::unique_lock<std::mutex> lock(self->mutex);
            while (!self->next) {
                self->wake.wait(lock);
            }
            run.swap(self->next);
        }
        if (!readRun(run, tid)) {
            delete self;
            return nullptr;
        }
    }
}

// Hands `run` to the kept reader, starting one when there is none; false
// when none could be started.
bool startReader(const std::shared_ptr<ReadRun>& run) {
    std::lock_guard<std::mutex> spareLock(spare.mutex);
    if (spare.reader == nullptr) {
        std::unique_ptr<Reader> fresh(new Reader());
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) {
            return false;
        }
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attributes, TMountProbe::kStackSize);
        pthread_t thread;
        const int created = pthread_create(&thread, &attributes, &readerMain, fresh.get());
        pthread_attr_destroy(&attributes);
        if (created != 0) {
            return false;
        }
        spare.reader = fresh.release();
    }
    run->reader = spare.reader;
    std::lock_guard<std::mutex> lock(spare.reader->mutex);
    spare.reader->next = run;
    spare.reader->wake.notify_one();
    return true;
}

// Takes the reader of `run`, which is being left behind, from being kept.
void dropReader(const ReadRun& run) {
    std::lock_guard<std::mutex> lock(spare.mutex);
    if (spare.reader == run.reader) {
        spare.reader = nullptr;
    }
}

// The processes of one list read, and the names of their ancestors.
class ProcessTable {
public:
    explicit ProcessTable(const std::vector<std::string>& dirs)
        : processes(dirs.size()), seen(dirs.size(), 0) {
        byPid.reserve(dirs.size());
    }

    Process& operator[](size_t index) { return processes[index]; }

    // Makes the process at `index`, read from `dir`, known as an ancestor.
    void index(size_t index, const std::string& dir) {
        int32_t pid = 0;
        if (processes[index].statRead && directoryPid(dir, pid)) {
            byPid.emplace(pid, index);
        }
    }

    // The names of the ancestors of the process at `index`, nearest first,
    // joined by blanks.  The walk ends at parent id 0, at a process whose
    // stat could not be read, and at a process already met on the way.
    // True, with the first kFieldCap bytes in `names`, when the names are
    // longer than that.
    bool ancestorNames(size_t index, std::string& names) {
        names.clear();
        const size_t walk = index + 1;
        seen[index] = walk;
        int32_t pid = processes[index].ppid;
        for (size_t steps = 0; pid != 0 && steps < processes.size(); ++steps) {
            const auto found = byPid.find(pid);
            if (found == byPid.end() || seen[found->second] == walk) {
                break;
            }
            seen[found->second] = walk;
            const Process& ancestor = processes[found->second];
            if (!names.empty()) {
                names += ' ';
            }
            names += ancestor.name;
            if (names.size() > TProcessListBounds::kFieldCap) {
                names.resize(TProcessListBounds::kFieldCap);
                return true;
            }
            pid = ancestor.ppid;
        }
        return false;
    }

private:
    std::vector<Process> processes;
    std::unordered_map<int32_t, size_t> byPid;
    // seen[i] is the walk (index + 1) that last met process i.
    std::vector<size_t> seen;
};

// Takes `piece` into the list: the bounds and the environment table are
// applied in the order of the folders.
void take(Piece& piece, const std::vector<std::string>& dirs, uint32_t filter,
          ProcessTable& processes, TProcessListBounds& bounds, EnvironmentTable& environments,
          TCallBudget* budget) {
    const std::string& dir = dirs[piece.index];
    Process& process = processes[piece.index];
    process = std::move(piece.process);
    if (piece.hung) {
        process.state = Process::kNoUid;
        return;
    }
    if (piece.ceiling != TMountProbe::kReturned && budget != nullptr) {
        budget->charge(dir, 0, piece.ceiling, TMountProbe::Request());
    }
    if (process.state == Process::kListed) {
        if (filter & TObjectProcesses::kCmd) {
            if (piece.cmdCut) {
                bounds.cutAtCap(process.cmd);
            }
            bounds.charge(process.cmd, piece.cmdCut);
        }
        if (filter & TObjectProcesses::kEnv) {
            if (piece.envCut) {
                bounds.cutAtCap(piece.env);
            }
            bool added = false;
            process.envPosition = environments.positionOf(piece.env, added);
            if (added) {
                bounds.charge(environments[process.envPosition], piece.envCut);
            }
        }
        if (filter & TObjectProcesses::kExe) {
            bounds.charge(process.exe, false);
        }
    }
    processes.index(piece.index, dir);
}

// A call waiting this long in the kernel without running is stuck.
const int64_t kStuckMs = 2000;
// A call the budget refuses is cut once it has waited this long.
const int64_t kRefusedMs = 200;

// Reads every process of `dirs` on reader threads (see ReadRun), taking the
// pieces as they come.  A process whose read is stuck, or spent its budget,
// keeps only its record; the reading goes on after it on a new thread.
// Without `supervised`, reads them on the calling thread instead.
void readAll(TFileSystem& fs, const std::vector<std::string>& dirs, bool rootOnly,
             uint32_t filter, bool supervised, ProcessTable& processes, TProcessListBounds& bounds,
             EnvironmentTable& environments, TCallBudget* budget) {
    // The reader's own copy: a stuck one may outlive this read.
    const auto shared = std::make_shared<const std::vector<std::string>>(dirs);
    size_t from = 0;
    while (from < dirs.size()) {
        auto run = std::make_shared<ReadRun>();
        run->dirs = shared;
        run->fs = &fs;
        run->rootOnly = rootOnly;
        run->filter = filter;
        run->next = from;
        run->supervised = supervised;
        run->anyStuck = supervised && TMountProbe::stuckCalls() > 0;
        if (!supervised) {
            readRun(run, 0);
        } else if (!startReader(run)) {
            QEL_WARN("Cannot start a reader thread");
            for (size_t i = from; i < dirs.size(); ++i) {
                processes[i].state = Process::kNoUid;
            }
            return;
        }
        uint64_t runNs = 0;
        int64_t ranAt = coarseMs();
        std::unique_lock<std::mutex> lock(run->mutex);
        for (;;) {
            run->changed.wait_for(lock, std::chrono::milliseconds(100), [&run] {
                return run->done || run->readyBytes >= ReadRun::kBacklog;
            });
            std::vector<Piece> pieces;
            pieces.swap(run->ready);
            run->readyBytes = 0;
            run->changed.notify_all();
            const bool done = run->done;
            const int64_t sinceMs = run->beat.sinceMs.load(std::memory_order_acquire);
            const size_t index = run->beat.index.load(std::memory_order_relaxed);
            const char* const file = run->beat.file.load(std::memory_order_relaxed);
            const int tid = run->tid;
            lock.unlock();
            for (Piece& piece : pieces) {
                take(piece, dirs, filter, processes, bounds, environments, budget);
            }
            if (done) {
                return;
            }
            const int64_t now = coarseMs();
            if (tid != 0 && TMountProbe::ranSince(tid, runNs)) {
                ranAt = now;
            }
            bool cut = false;
            TMountProbe::Outcome how = TMountProbe::kStuck;
            if (sinceMs != 0) {
                const std::string& key = dirs[index];
                long limit = -1;
                const int64_t waited = now - sinceMs;
                if (budget != nullptr &&
                    (!budget->admit(key, limit) ? waited >= kRefusedMs : waited >= limit)) {
                    cut = true;
                    how = TMountProbe::kOverLimit;
                } else if (now - std::max(sinceMs, ranAt) >= kStuckMs) {
                    cut = true;
                }
            }
            lock.lock();
            if (!cut || run->done || run->beat.sinceMs.load() != sinceMs ||
                run->beat.index.load() != index) {
                continue;  // the call returned meanwhile
            }
            // Left to its thread with everything it holds; counted stuck
            // before the thread can see it was left and let the key go.
            const std::string& key = dirs[index];
            const bool hasHead = run->beat.headIndex == index;
            const TMountProbe::Request owner =
                hasHead ? run->beat.owner : TMountProbe::Request();
            Process head;
            if (hasHead) {
                head = run->beat.head;
            }
            TMountProbe::adopt(key, owner);
            run->abandoned = true;
            dropReader(*run);
            run->changed.notify_all();
            pieces.clear();
            pieces.swap(run->ready);
            lock.unlock();
            for (Piece& piece : pieces) {
                take(piece, dirs, filter, processes, bounds, environments, budget);
            }
            if (budget != nullptr) {
                budget->charge(key, now - sinceMs, how, owner);
            }
            QEL_WARN("Cannot read " << key << (*file != '\0' ? "/" : "") << file);
            Process& process = processes[index];
            if (!hasHead) {
                process.state = Process::kStuck;
                process.lost.assign(1, file);
            } else {
                // Listed with what was read before; each field it did not
                // hand over falls back, with its record.
                process = std::move(head);
                if (filter & TObjectProcesses::kCmd) {
                    process.cmd = "?";
                    process.lost.push_back("cmdline");
                    bounds.charge(process.cmd, false);
                }
                if (filter & TObjectProcesses::kEnv) {
                    std::string env = "<error>";
                    process.lost.push_back("environ");
                    bool added = false;
                    process.envPosition = environments.positionOf(env, added);
                    if (added) {
                        bounds.charge(environments[process.envPosition], false);
                    }
                }
                process.exe.clear();
                processes.index(index, key);
            }
            from = index + 1;
            break;
        }
    }
}

}  // namespace

TObjectProcesses::TObjectProcesses(int32_t taskId, bool root, uint32_t filter, int32_t sort)
    : TObjectDataBuffer(root ? kRootCode : kCode, root ? "list_root_proc" : "list_proc",
                        "/proc/*", taskId),
      root(root),
      filter(filter),
      sort(sort),
      supervised(true) {
    QEL_DEBUG("Out fields set to " << filter);
}

TObjectProcesses::~TObjectProcesses() {}

bool TObjectProcesses::parseStat(std::string_view text, std::string& name, int32_t& pid,
                                 int32_t& ppid, int64_t& threads, bool readThreads) {
    std::string_view rest;
    if (!parseStatHead(text, name, pid, ppid, rest)) {
        return false;
    }
    threads = 0;
    return !readThreads || parseStatThreads(rest, threads);
}

bool TObjectProcesses::parseStatusUid(std::string_view text, uint32_t& uid) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        // A line is judged by its first word only and then skipped whole,
        // however long, so a long value never yields a stray "Uid:".
        Words words(text.substr(pos, end - pos));
        pos = end + 1;
        if (words.next() == "Uid:") {
            const std::string_view number = words.next();
            int64_t value = 0;
            if (number.empty() || number[0] == '-' || number[0] == '+' ||
                !parseInteger(number, 0, std::numeric_limits<uint32_t>::max(), value)) {
                return false;
            }
            uid = static_cast<uint32_t>(value);
            return true;
        }
    }
    return false;
}

std::string TObjectProcesses::readStatProcFile(const std::string& dir, int32_t& pid,
                                               int32_t& ppid, int64_t& threads,
                                               bool readThreads, bool* readOk) {
    TProcFileReader reader;
    reader.openDir(dir);
    return readStatProcFile(reader, dir, pid, ppid, threads, readThreads, readOk);
}

std::string TObjectProcesses::readStatProcFile(TProcFileReader& reader, const std::string& dir,
                                               int32_t& pid, int32_t& ppid, int64_t& threads,
                                               bool readThreads, bool* readOk) {
    std::string name;
    bool ok = false;
    try {
        ok = reader.read("stat") == TProcFileReader::kRead &&
             parseStat(reader.bytes(), name, pid, ppid, threads, readThreads);
    } catch (const std::exception& e) {
        warnStatException(e, dir);
        ok = false;
    }
    if (readOk != nullptr) {
        *readOk = ok;
    }
    return ok ? name : std::string();
}

bool TObjectProcesses::listProcesses(TObserver& observer, std::vector<std::string>& texts,
                                     std::vector<std::string>& envTable, TErrorList& errors) {
    std::vector<std::string> dirs;
    observer.listProcessDirs(dirs);
    texts.clear();
    envTable.clear();

    // All files are read before any record is made, so that every record
    // can name its ancestors from what was read, without reading again.
    // What is held meanwhile is bounded by the ceiling of the fields.
    ProcessTable processes(dirs);
    TProcessListBounds bounds((filter & kParent) != 0);
    EnvironmentTable environments(envTable, dirs.size());
    readAll(observer.fileSystem().direct(), dirs, root, filter, supervised, processes, bounds,
            environments, observer.cycleBudget());
    if (filter & kParent) {
        for (size_t i = 0; i < dirs.size(); ++i) {
            Process& process = processes[i];
            if (process.state == Process::kListed) {
                const bool cut = processes.ancestorNames(i, process.parent);
                if (cut) {
                    bounds.cutAtCap(process.parent);
                }
                bounds.chargeAncestors(process.parent, cut);
            }
        }
    }

    std::vector<std::pair<int32_t, std::string>> byPidTexts;
    Json::FastWriter writer;
    writer.omitEndingLineFeed();
    for (size_t i = 0; i < dirs.size(); ++i) {
        Process& process = processes[i];
        if (process.state == Process::kNoUid) {
            TErrorSimpleConsoleMsg::add(errors, taskId, "Cannot read ", dirs[i]);
            continue;
        }
        if (process.state == Process::kStuck) {
            TErrorSimpleConsoleMsg::add(
                errors, taskId, "Cannot read ",
                dirs[i] + (*process.lost[0] != '\0' ? "/" : "") + process.lost[0]);
            continue;
        }
        if (process.state != Process::kListed) {
            continue;  // ended meanwhile, or not to be listed: no record
        }
        for (const char* file : process.lost) {
            TErrorSimpleConsoleMsg::add(errors, taskId, "Cannot read ",
                                        dirs[i] + (*file != '\0' ? "/" : "") + file);
        }
        std::string text;
        try {
            // An object even when no known bit is set: "{}", never "null".
            Json::Value record(Json::objectValue);
            if (filter & kName) {
                record[Json::StaticString("name")] = process.name;
            }
            if (filter & kExe) {
                record[Json::StaticString("exe")] = process.exe;
            }
            if (filter & kCmd) {
                record[Json::StaticString("cmd")] = process.cmd;
            }
            if (filter & kParent) {
                record[Json::StaticString("parent")] = process.parent;
            }
            if (filter & kUid) {
                record[Json::StaticString("uid")] = Json::Value(Json::UInt(process.uid));
            }
            if (filter & kEnv) {
                record[Json::StaticString("xenv")] = std::to_string(process.envPosition);
            }
            if (filter & kPid) {
                record[Json::StaticString("pid")] = Json::Value(Json::Int(process.pid));
            }
            if (filter & kPpid) {
                record[Json::StaticString("ppid")] = Json::Value(Json::Int(process.ppid));
            }
            if (filter & kThreads) {
                record[Json::StaticString("threads")] = Json::Value(Json::Int64(process.threads));
            }
            text = writer.write(record);
        } catch (const Json::Exception& e) {
            QEL_WARN_JSON("getProcInfo", e);
            text.clear();
        }
        // The record holds its own copies now.
        std::string().swap(process.cmd);
        std::string().swap(process.exe);
        std::string().swap(process.parent);
        if (text.empty()) {
            TErrorSimpleConsoleMsg::add(errors, taskId, "Cannot read proc info ", dirs[i]);
            continue;
        }
        if (sort == kSortByPid) {
            byPidTexts.emplace_back(process.pid, std::move(text));
        } else {
            texts.push_back(std::move(text));
        }
    }

    if (bounds.cutCount() > 0) {
        QEL_WARN("Fields cut to the process list's bounds: "
                 << bounds.cutCount() << " (" << TProcessListBounds::kFieldCap
                 << " bytes a field, " << TProcessListBounds::kListCeiling << " bytes in all)");
    }
    if (texts.empty() && byPidTexts.empty()) {
        TErrorKovLogMsg::add(errors, taskId, code, "No processes read");
        return false;
    }
    if (sort == kSortAsText) {
        std::sort(texts.begin(), texts.end());
    } else if (sort == kSortByPid) {
        typedef std::pair<int32_t, std::string> PidText;
        std::stable_sort(byPidTexts.begin(), byPidTexts.end(),
                         [](const PidText& a, const PidText& b) { return a.first < b.first; });
        texts.reserve(byPidTexts.size());
        for (PidText& entry : byPidTexts) {
            texts.push_back(std::move(entry.second));
        }
    }
    QEL_INFO("Read " << texts.size() << " out of " << dirs.size() << " processes with filter "
                     << filter);
    return true;
}

std::string TObjectProcesses::processListText(std::vector<std::string> texts,
                                              std::vector<std::string> envTable) {
    // Measured first and quoted straight into the text, so that the text is
    // the only copy made of the records and the table.
    size_t size = 32;
    for (const std::string& text : texts) {
        size += text.size() + 1;
    }
    for (const std::string& entry : envTable) {
        size += jsoncppQuotedSize(entry) + 16;
    }
    std::string out;
    out.reserve(size);
    out += "{\"processes\":[";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += texts[i];
        std::string().swap(texts[i]);
    }
    if (!envTable.empty()) {
        out += "],\"xenv\":[";
        for (size_t i = 0; i < envTable.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            out += "{\"";
            out += std::to_string(i);
            out += "\":";
            out += Json::valueToQuotedString(envTable[i].c_str());
            out += '}';
            std::string().swap(envTable[i]);
        }
    }
    out += "]}";
    return out;
}

bool TObjectProcesses::readIntoBuffer(TObserverPtr& observer, TErrorList& errors) {
    if (!observer) {
        return false;
    }
    std::vector<std::string> texts;
    std::vector<std::string> envTable;
    if (!listProcesses(*observer, texts, envTable, errors)) {
        return false;
    }
    buffer = processListText(std::move(texts), std::move(envTable));
    return true;
}

}  // namespace qel
