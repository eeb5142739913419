// qel-host: drives the inspection library the way the device's host process
// does.  It loads the library, resolves its three entry points, calls
// qelInit, calls qelCheck a number of times at an interval, calls
// qelShutdown and unloads the library.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char kUsage[] =
    "Usage: qel-host [options]\n"
    "Loads libqel.so.0 and runs it as the device's host process does:\n"
    "qelInit, qelCheck (COUNT times, INTERVAL apart), qelShutdown, dlclose.\n"
    "\n"
    "Options:\n"
    "  --library PATH    library to load (default: libqel.so.0 beside qel-host)\n"
    "  --checks COUNT    number of qelCheck calls (default 1)\n"
    "  --interval MS     pause after each qelCheck, in milliseconds (default 1000)\n"
    "  --linger MS       keep running this long after dlclose (default 0), so that\n"
    "                    a cycle still running after qelShutdown can end\n"
    "  --steps LIST      instead of the above, run these comma-separated steps in\n"
    "                    order: init, check, shutdown, sleep:MS; the library is\n"
    "                    unloaded after the last step (e.g. check,init,check,check,\n"
    "                    sleep:500,shutdown,check,init,check,sleep:500,shutdown)\n"
    "  --help            show this text\n"
    "\n"
    "The library logs through libdlog.so.0; set DLOG_FILE to a file name to\n"
    "collect its lines there instead of on standard error.\n"
    "Exit status: 0 on success, 1 when the library or an entry point cannot be\n"
    "loaded, 2 on a usage error.\n";

typedef void (*EntryPoint)();

std::string defaultLibrary() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return "libqel.so.0";
    }
    self[n] = '\0';
    std::string path(self);
    return path.substr(0, path.rfind('/') + 1) + "libqel.so.0";
}

bool parseCount(const char* text, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 0 && value <= 100000000;
}

void sleepMs(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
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
        if (step == "init" || step == "check" || step == "shutdown") {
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

bool validSteps(const std::string& list) {
    return forEachStep(list, [](const std::string&, long) {});
}

void runSteps(const std::string& list, EntryPoint* entries) {
    forEachStep(list, [entries](const std::string& step, long ms) {
        if (step == "init") {
            entries[0]();
        } else if (step == "check") {
            entries[1]();
        } else if (step == "shutdown") {
            entries[2]();
        } else {
            sleepMs(ms);
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::string library = defaultLibrary();
    long checks = 1;
    long interval = 1000;
    long linger = 0;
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
            library = value;
        } else if (std::strcmp(arg, "--checks") == 0) {
            ok = parseCount(value, checks);
        } else if (std::strcmp(arg, "--interval") == 0) {
            ok = parseCount(value, interval);
        } else if (std::strcmp(arg, "--linger") == 0) {
            ok = parseCount(value, linger);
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

    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "qel-host: cannot load %s: %s\n", library.c_str(), dlerror());
        return 1;
    }
    const char* const names[] = {"qelInit", "qelCheck", "qelShutdown"};
    EntryPoint entries[3];
    for (int i = 0; i < 3; ++i) {
        dlerror();
        entries[i] = reinterpret_cast<EntryPoint>(dlsym(handle, names[i]));
        if (entries[i] == nullptr) {
            std::fprintf(stderr, "qel-host: missing entry point %s in %s\n", names[i],
                         library.c_str());
            dlclose(handle);
            return 1;
        }
    }

    if (steps.empty()) {
        entries[0]();
        for (long i = 0; i < checks; ++i) {
            entries[1]();
            sleepMs(interval);
        }
        entries[2]();
    } else {
        runSteps(steps, entries);
    }
    dlclose(handle);
    sleepMs(linger);
    return 0;
}
