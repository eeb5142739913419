/*
 * Runs the kov-sim program as a child process and reads its output through a pipe, so that tests
 * can drive a real service. A long-running service keeps its pid and pipe end in the object, while
 * one-shot commands read the pipe to its end and then reap the child. start() has to succeed
 * before a ctl command finds a socket to talk to, and stop() or kill() gives up both pid and
 * descriptor. The database is read separately, through a read-only SQLite connection.
 */
#include "KovSimProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace kovsimtest {

namespace {

// Generous: the service may run under a sanitizer or an emulator.
const int kStartTimeoutMs = 20000;

// The command that runs kov-sim: the emulator of a cross build, if any
// (its words separated by "|"), then the program.
std::vector<std::string> kovSimCommand() {
    // A launcher of "emu|-L|/sys" gives "emu", "-L", "/sys" and then the program path. Empty words
    // are dropped, so an empty launcher leaves just the path.
    std::vector<std::string> command;
    std::stringstream launcher(KOV_SIM_LAUNCHER);
    std::string word;
    while (std::getline(launcher, word, '|')) {
        if (!word.empty()) {
            command.push_back(word);
        }
    }
    command.push_back(KOV_SIM_PATH);
    return command;
}

// Starts `args` with stdout (and stderr when `joinStderr`) on a new pipe
// whose read end is returned in `readFd`.  posix_spawn, not fork: the tests
// may have threads.  Returns the pid, or -1.
pid_t spawn(const std::vector<std::string>& args, bool joinStderr, int& readFd) {
    int fds[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the child; the copies that dup2 makes on 1
    // and 2 do not inherit the flag and survive the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (joinStderr) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    }
    std::vector<std::string> command = kovSimCommand();
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : command) {
        // These pointers lead into the strings of `command`, so it must stay unchanged until
        // posix_spawnp returns.
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Unless the parent drops its write end, reading the other end would not reach end of file
    // when the child exits.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    readFd = fds[0];
    return pid;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return text;
}

int waitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // Death by a signal has no exit status and is told as -1, the same value as a failed wait.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

KovSimProcess::KovSimProcess() : pid_(-1), stdoutFd_(-1) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kovsim-test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `pattern` holds the real name afterwards.
    if (mkdtemp(&pattern[0]) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    folder_ = pattern;
    socket_ = folder_ + "/kov-sim.sock";
    db_ = folder_ + "/kov-sim.db";
}

KovSimProcess::~KovSimProcess() {
    stop();
    // The overload with an error code does not throw for a file it cannot remove, which matters in
    // a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool KovSimProcess::start(std::string& error) {
    // stderr is not joined: it stays the test's own, and cannot mix with the ready line compared
    // below.
    pid_ = spawn({"serve", "--socket", socket_, "--db", db_}, false, stdoutFd_);
    if (pid_ < 0) {
        error = "cannot start kov-sim";
        return false;
    }
    const std::string ready = "kov-sim: listening on " + socket_ + "\n";
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (seen.size() < ready.size() && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {stdoutFd_, POLLIN, 0};
        // Waiting 100 ms at a time lets the loop look at the deadline even while the service
        // prints nothing.
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char c;
        ssize_t n = read(stdoutFd_, &c, 1);
        // End of file here means that the service closed its output, usually by exiting, so
        // waiting for the deadline would be pointless.
        if (n <= 0) {
            break;
        }
        seen.push_back(c);
    }
    if (seen != ready) {
        error = "kov-sim did not get ready; its output: " + seen;
        kill();
        return false;
    }
    return true;
}

int KovSimProcess::stop() {
    // The guard matters beyond a second stop(): kill() with pid -1 would signal every process this
    // user may signal, and with 0 the whole process group.
    if (pid_ <= 0) {
        return -1;
    }
    ::kill(pid_, SIGTERM);
    int status = waitExit(pid_);
    pid_ = -1;
    close(stdoutFd_);
    stdoutFd_ = -1;
    return status;
}

void KovSimProcess::kill() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    waitExit(pid_);
    pid_ = -1;
    close(stdoutFd_);
    stdoutFd_ = -1;
}

namespace {

// Runs kov-sim with `args` and waits for it; its output goes to `out` when
// given.  Returns its exit status, or -1 when it could not be started.
int collect(const std::vector<std::string>& args, bool withStderr, std::string* out) {
    int fd = -1;
    pid_t pid = spawn(args, withStderr, fd);
    if (pid < 0) {
        return -1;
    }
    // Reading comes before waiting, even when the caller wants no output: a child that fills the
    // pipe blocks until someone reads, and waiting first would then hang both.
    std::string text = readAll(fd);
    close(fd);
    if (out != nullptr) {
        *out = text;
    }
    return waitExit(pid);
}

}  // namespace

int KovSimProcess::ctl(const std::vector<std::string>& args, std::string* out) const {
    std::vector<std::string> all = {"ctl", "--socket", socket_};
    all.insert(all.end(), args.begin(), args.end());
    return collect(all, false, out);
}

int KovSimProcess::run(const std::vector<std::string>& args, std::string* out) {
    return collect(args, true, out);
}

std::vector<std::vector<std::string>> query(const std::string& db, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "open " << db << ": " << sqlite3_errmsg(handle);
        // SQLite usually hands out a handle even when opening fails, and it has to be closed all
        // the same.
        sqlite3_close(handle);
        return rows;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle);
    } else {
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                const unsigned char* text = sqlite3_column_text(statement, c);
                // The byte count is passed along so that text with a zero byte inside is not cut
                // short.
                row.push_back(text == nullptr
                                  ? "NULL"
                                  : std::string(reinterpret_cast<const char*>(text),
                                                sqlite3_column_bytes(statement, c)));
            }
            rows.push_back(row);
        }
        if (rc != SQLITE_DONE) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle);
        }
    }
    sqlite3_finalize(statement);
    // SQLite refuses to close a connection with unfinalized statements, hence the finalize before
    // it; finalizing the null statement of a failed prepare does nothing.
    if (sqlite3_close(handle) != SQLITE_OK) {
        ADD_FAILURE() << "close " << db;
    }
    return rows;
}

}  // namespace kovsimtest
