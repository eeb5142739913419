// qel-host: drives the inspection library the way the device's host process
// does.  It loads the library, resolves its three entry points, calls
// qelInit, calls qelCheck a number of times at an interval, calls
// qelShutdown and unloads the library.
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: qel-host [options]\n"
    "Loads libqel.so.0 and runs it as the device's host process does:\n"
    "qelInit, qelCheck (COUNT times, INTERVAL apart), qelShutdown, dlclose.\n"
    "\n"
    "Options:\n"
    "  --library PATH    library to load (default: libqel.so.0 beside qel-host,\n"
    "                    else libqel.so.0 from the loader's folders)\n"
    "  --checks COUNT    number of qelCheck calls (default 1)\n"
    "  --interval MS     pause after each qelCheck, in milliseconds (default 1000)\n"
    "  --threads N       make the qelCheck calls from N threads at once, each\n"
    "                    calling COUNT times, INTERVAL apart (default 1: the main\n"
    "                    thread); qelShutdown follows when all of them are done\n"
    "  --linger MS       keep running this long after dlclose (default 0), so that\n"
    "                    a cycle still running after qelShutdown can end\n"
    "  --settle MS       wait until the library's worker thread (\"qel-worker\")\n"
    "                    has ended, at most MS each time, before each qelCheck\n"
    "                    after the first (when one thread calls) and before the\n"
    "                    program ends, so that a slow machine runs every cycle\n"
    "                    whole (default 0: no wait)\n"
    "  --exit-delay MS   when the program ends, wait this long after the\n"
    "                    library's own exit-time clean-up has run (default 0), as\n"
    "                    a host with slow exit handlers would; a cycle still\n"
    "                    running goes on meanwhile\n"
    "  --steps LIST      instead of the above, run these comma-separated steps in\n"
    "                    order: init, check, shutdown, sleep:MS, settle (the wait\n"
    "                    of --settle), unload (dlclose) and load (dlopen again);\n"
    "                    the library is unloaded after the last step unless it\n"
    "                    is unloaded then (e.g. check,init,check,check,settle,\n"
    "                    shutdown,check,init,check,sleep:500,shutdown)\n"
    "  --memory FILE     append the host's resident memory to FILE: \"rss KB\"\n"
    "                    after each qelCheck's pause, \"peak KB\" (the high-water\n"
    "                    mark) when the program ends\n"
    "  --help            show this text\n"
    "\n"
    "The library logs through libdlog.so.0; set DLOG_FILE to a file name to\n"
    "collect its lines there instead of on standard error.\n"
    "Exit status: 0 on success, 1 when the library or an entry point cannot be\n"
    "loaded, 2 on a usage error.\n";

typedef void (*EntryPoint)();

// The loaded library and its entry points: qelInit, qelCheck, qelShutdown.
struct Library {
    std::string path;
    void* handle = nullptr;
    EntryPoint entries[3] = {nullptr, nullptr, nullptr};
};

long exitDelayMs = 0;
std::string memoryFile;

// Appends "<label> <kB>" to the --memory file, the figure being the
// /proc/self/status field `field` (VmRSS, VmHWM); nothing without the option.
void noteMemory(const char* label, const char* field) {
    if (memoryFile.empty()) {
        return;
    }
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return;
    }
    char line[256];
    long kb = -1;
    const size_t fieldSize = std::strlen(field);
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, field, fieldSize) == 0 && line[fieldSize] == ':') {
            kb = std::strtol(line + fieldSize + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    std::FILE* out = std::fopen(memoryFile.c_str(), "a");
    if (out == nullptr) {
        return;
    }
    std::fprintf(out, "%s %ld\n", label, kb);
    std::fclose(out);
}

// The library beside qel-host (a build folder), else the bare name, which
// the dynamic loader looks up in its folders (an installed qel-host).
std::string defaultLibrary() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return "libqel.so.0";
    }
    self[n] = '\0';
    std::string path(self);
    const std::string beside = path.substr(0, path.rfind('/') + 1) + "libqel.so.0";
    return access(beside.c_str(), F_OK) == 0 ? beside : "libqel.so.0";
}

bool parseCount(const char* text, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 0 && value <= 100000000;
}

void sleepMs(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Whether a thread of this process runs under the name of the library's
// worker, which it has from the moment qelCheck returns.
bool workerRunning() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return false;
    }
    bool found = false;
    while (!found) {
        const dirent* entry = readdir(tasks);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
        std::FILE* comm = std::fopen(path.c_str(), "r");
        if (comm == nullptr) {
            continue;  // the thread has just ended
        }
        char name[32] = "";
        found = std::fgets(name, sizeof name, comm) != nullptr &&
                std::strcmp(name, "qel-worker\n") == 0;
        std::fclose(comm);
    }
    closedir(tasks);
    return found;
}

// Waits until no worker of the library runs, at most `ms`.
void settle(long ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (ms > 0 && workerRunning() && std::chrono::steady_clock::now() < end) {
        sleepMs(10);
    }
}

// Registered before the library is loaded, so it runs after every exit-time
// handler the library and its dependencies register.
void delayExit() {
    sleepMs(exitDelayMs);
}

// Loads the library and resolves its entry points; false (with a message)
// when either fails, and the library is then not loaded.
bool load(Library& library) {
    library.handle = dlopen(library.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle == nullptr) {
        std::fprintf(stderr, "qel-host: cannot load %s: %s\n", library.path.c_str(), dlerror());
        return false;
    }
    const char* const names[] = {"qelInit", "qelCheck", "qelShutdown"};
    for (int i = 0; i < 3; ++i) {
        dlerror();
        library.entries[i] = reinterpret_cast<EntryPoint>(dlsym(library.handle, names[i]));
        if (library.entries[i] == nullptr) {
            std::fprintf(stderr, "qel-host: missing entry point %s in %s\n", names[i],
                         library.path.c_str());
            dlclose(library.handle);
            library.handle = nullptr;
            return false;
        }
    }
    return true;
}

void unload(Library& library) {
    dlclose(library.handle);
    library.handle = nullptr;
}

// The steps of a --steps list, one at a time; false for an unknown step.
template <class Visit>
bool forEachStep(const std::string& list, Visit visit) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string step = list.substr(start, end - start);
        long ms = 0;
        if (step == "init" || step == "check" || step == "shutdown" || step == "unload" ||
            step == "load" || step == "settle") {
            visit(step, 0);
        } else if (step.compare(0, 6, "sleep:") == 0 && parseCount(step.c_str() + 6, ms)) {
            visit(std::string("sleep"), ms);
        } else {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Whether every step is known and the entry points are called only while
// the library is loaded, which it is at the start.
bool validSteps(const std::string& list) {
    bool loaded = true;
    bool ok = true;
    const bool known = forEachStep(list, [&](const std::string& step, long) {
        if (step == "unload") {
            ok = ok && loaded;
            loaded = false;
        } else if (step == "load") {
            ok = ok && !loaded;
            loaded = true;
        } else if (step != "sleep") {
            ok = ok && loaded;
        }
    });
    return known && ok;
}

// Runs the steps; false when loading the library again failed.
bool runSteps(const std::string& list, Library& library, long settleMs) {
    bool ok = true;
    forEachStep(list, [&](const std::string& step, long ms) {
        if (!ok) {
            return;
        }
        if (step == "init") {
            library.entries[0]();
        } else if (step == "check") {
            library.entries[1]();
        } else if (step == "shutdown") {
            library.entries[2]();
        } else if (step == "unload") {
            unload(library);
        } else if (step == "load") {
            ok = load(library);
        } else if (step == "settle") {
            settle(settleMs);
        } else {
            sleepMs(ms);
        }
    });
    return ok;
}

// COUNT qelCheck calls, INTERVAL apart, on each of `threads` threads; one
// thread settles before each call after its first.
void runChecks(const Library& library, long threads, long checks, long interval,
               long settleMs) {
    EntryPoint check = library.entries[1];
    const long settleEach = threads <= 1 ? settleMs : 0;
    auto caller = [check, checks, interval, settleEach] {
        for (long i = 0; i < checks; ++i) {
            if (i > 0) {
                settle(settleEach);
            }
            check();
            sleepMs(interval);
            noteMemory("rss", "VmRSS");
        }
    };
    if (threads <= 1) {
        caller();
        return;
    }
    std::vector<std::thread> callers;
    for (long i = 0; i < threads; ++i) {
        callers.emplace_back(caller);
    }
    for (std::thread& t : callers) {
        t.join();
    }
}

}  // namespace

int main(int argc, char** argv) {
    Library library;
    library.path = defaultLibrary();
    long checks = 1;
    long interval = 1000;
    long threads = 1;
    long linger = 0;
    long settleMs = 0;
    std::string steps;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "qel-host: unknown or incomplete option %s (see --help)\n", arg);
            return 2;
        }
        const char* value = argv[++i];
        bool ok = true;
        if (std::strcmp(arg, "--library") == 0) {
            library.path = value;
        } else if (std::strcmp(arg, "--checks") == 0) {
            ok = parseCount(value, checks);
        } else if (std::strcmp(arg, "--interval") == 0) {
            ok = parseCount(value, interval);
        } else if (std::strcmp(arg, "--threads") == 0) {
            ok = parseCount(value, threads) && threads >= 1 && threads <= 64;
        } else if (std::strcmp(arg, "--linger") == 0) {
            ok = parseCount(value, linger);
        } else if (std::strcmp(arg, "--settle") == 0) {
            ok = parseCount(value, settleMs);
        } else if (std::strcmp(arg, "--exit-delay") == 0) {
            ok = parseCount(value, exitDelayMs);
        } else if (std::strcmp(arg, "--memory") == 0) {
            memoryFile = value;
            ok = !memoryFile.empty();
        } else if (std::strcmp(arg, "--steps") == 0) {
            steps = value;
            ok = validSteps(steps);
        } else {
            std::fprintf(stderr, "qel-host: unknown option %s (see --help)\n", arg);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "qel-host: bad value for %s: %s\n", arg, value);
            return 2;
        }
    }

    if (exitDelayMs > 0 && std::atexit(delayExit) != 0) {
        std::fputs("qel-host: cannot register the exit delay\n", stderr);
        return 1;
    }
    if (!load(library)) {
        return 1;
    }
    if (steps.empty()) {
        library.entries[0]();
        runChecks(library, threads, checks, interval, settleMs);
        library.entries[2]();
    } else if (!runSteps(steps, library, settleMs)) {
        return 1;
    }
    if (library.handle != nullptr) {
        unload(library);
    }
    sleepMs(linger);
    settle(settleMs);
    noteMemory("peak", "VmHWM");
    return 0;
}
