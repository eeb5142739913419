/*
 * Gives fuzz targets their shared process, thread and file helpers. Failures here go through
 * fail(), which aborts, so callers get no error codes to check. Scratch folders are recorded in
 * one list as they are made, and an exit handler walks that list and deletes them with the same
 * tree walk that removeTree offers. That list has no lock, so scratch folders should be made from
 * one thread at a time.
 */
#include "FuzzSupport.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "dlog.h"

namespace fuzz {

namespace {

const size_t kWorkerStackSize = 131072;

void dropLine(void*, log_id_t, int, const char*, const char*) {}

struct Call {
    void (*body)(void*);
    void* argument;
};

void* runCall(void* argument) {
    const Call* call = static_cast<const Call*>(argument);
    call->body(call->argument);
    return nullptr;
}

// Allocated once and never deleted, so the list still exists when the exit handler reads it,
// whatever the order of static destruction.
std::vector<std::string>& scratchDirs() {
    static auto* dirs = new std::vector<std::string>();
    return *dirs;
}

void removeScratchDirs() {
    for (const std::string& dir : scratchDirs()) {
        removeTree(dir);
    }
}

// The walks pass FTW_DEPTH, so a folder arrives as FTW_DP after its contents and rmdir finds it
// empty. An entry already gone is accepted, and returning 0 keeps the walk going.
int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    const int rc = type == FTW_DP ? rmdir(path) : unlink(path);
    if (rc != 0 && errno != ENOENT) {
        fail(std::string("cannot remove ") + printable(path) + ": " + strerror(errno));
    }
    return 0;
}

int removeInside(const char* path, const struct stat* status, int type, struct FTW* where) {
    // Level 0 is the folder itself.
    return where->level == 0 ? 0 : removeEntry(path, status, type, where);
}

}  // namespace

void quietLog() {
    dlog_set_hook(dropLine, nullptr);
}

void onWorkerStack(void (*body)(void*), void* argument) {
    // Lives on this stack frame while the new thread reads it; the join below keeps it valid until
    // the body has returned.
    Call call = {body, argument};
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, kWorkerStackSize) != 0 ||
        pthread_create(&thread, &attributes, runCall, &call) != 0 ||
        pthread_join(thread, nullptr) != 0) {
        fail("cannot run a thread with the worker's stack");
    }
    pthread_attr_destroy(&attributes);
}

// abort() runs no atexit handlers, so scratch folders stay on disk after a finding.
void fail(const std::string& what) {
    fprintf(stderr, "FUZZ FINDING: %s\n", what.c_str());
    fflush(stderr);
    abort();
}

std::string printable(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        // Where char is signed, 0xE9 would be negative and index outside kHex. As unsigned it
        // gives 14 and 9, hence \xE9. A backslash itself becomes \x5C, which keeps the output
        // unambiguous.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || c == '\\') {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::string scratchDir(const char* name) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/qel-fuzz-" + name + ".XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) == nullptr) {
        fail("cannot make a scratch folder from " + pattern + ": " + strerror(errno));
    }
    static std::once_flag registered;
    // One handler serves all folders, since it reads the list only at exit.
    std::call_once(registered, [] { atexit(removeScratchDirs); });
    scratchDirs().push_back(path.data());
    // Paths the library builds from it are compared with it: no "//", no
    // links on the way.
    char* canonical = realpath(path.data(), nullptr);
    if (canonical == nullptr) {
        fail("cannot resolve " + std::string(path.data()) + ": " + strerror(errno));
    }
    const std::string result(canonical);
    free(canonical);
    return result;
}

void removeTree(const std::string& path) {
    // FTW_PHYS reports links themselves instead of following them out of the tree. A missing path
    // counts as removed.
    if (nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0 && errno != ENOENT) {
        fail("cannot remove " + printable(path) + ": " + strerror(errno));
    }
}

void emptyDir(const std::string& path) {
    // Unlike removeTree, a missing folder is a failure here.
    if (nftw(path.c_str(), removeInside, 16, FTW_DEPTH | FTW_PHYS) != 0) {
        fail("cannot empty " + printable(path) + ": " + strerror(errno));
    }
}

void writeFile(const std::string& path, std::string_view bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("cannot create " + printable(path) + ": " + strerror(errno));
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        // A short write continues from `done`: if 6 of 10 bytes go out, the next call sends 4 from
        // offset 6. Zero counts as failure, or the loop could spin.
        if (wrote <= 0) {
            fail("cannot write " + printable(path) + ": " + strerror(errno));
        }
        done += static_cast<size_t>(wrote);
    }
    close(fd);
}

void makeDir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0) {
        fail("cannot make the folder " + printable(path) + ": " + strerror(errno));
    }
}

void makeLink(const std::string& target, const std::string& path) {
    // The target is stored as given and need not exist, but an existing `path` makes this fail.
    if (symlink(target.c_str(), path.c_str()) != 0) {
        fail("cannot make the link " + printable(path) + ": " + strerror(errno));
    }
}

struct stat linkStatus(const std::string& path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
        fail("cannot lstat " + printable(path) + ": " + strerror(errno));
    }
    return status;
}

}  // namespace fuzz
