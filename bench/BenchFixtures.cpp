/*
 * Builds what the benchmarks run against and takes it down again: a directory tree, a crowd of
 * sleeping processes and a server process reached through a socket. Each fixture sets up in its
 * constructor and cleans up in its destructor, so it must outlive the measurements that use it.
 * The tree and server fixtures end the whole program when their checked set-up steps fail, whereas
 * a sleeper that cannot be spawned is just left out.
 */
#include "BenchFixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qelbench {

// Gives the number after "field:", so "VmRSS" on a line "VmRSS: 1234 kB" yields 1234, while the
// bare prefix "Vm" matches nothing. The result is -1 when the file cannot be opened or has no such
// line.
long statusKb(const char* field) {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long kb = -1;
    const size_t length = strlen(field);
    while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, field, length) == 0 && line[length] == ':') {
            kb = strtol(line + length + 1, nullptr, 10);
            break;
        }
    }
    fclose(status);
    return kb;
}


std::string makeTempDir(const char* prefix) {
    // mkdtemp replaces the X's in place, so the name has to be a writable buffer.
    std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(&name[0]) == nullptr) {
        perror("mkdtemp");
        exit(1);
    }
    return name;
}

void removeTree(const std::string& dir) {
    if (dir.empty()) {
        return;
    }
    const std::string command = "rm -rf '" + dir + "'";
    if (system(command.c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
}

// Cycles through three record shapes, so that numeric, textual and absent fields all occur: i = 4
// gives 4 % 3 = 1, a list_mounts record with id 4 and "enabled" as a number.
std::string benchTaskRecord(int i) {
    switch (i % 3) {
        case 0:
            return "{\"taskType\":\"update\"}";
        case 1:
            return "{\"taskType\":\"list_mounts\",\"id\":" + std::to_string(i) +
                   ",\"enabled\":1,\"securityLevel\":0,\"maxRunCount\":-1,\"settings\":{}}";
        default:
            return "{\"taskType\":\"list_mounts\",\"id\":" + std::to_string(i) +
                   ",\"enabled\":\"yes\",\"maxRunCount\":5,\"settings\":{\"ns\":1}}";
    }
}

// Makes 20 * 20 = 400 sub-directories with 200 files and 50 links each: 80,000 files and 20,000
// links in all.
TreeFixture::TreeFixture() : root_(makeTempDir("qel-benchtree")) {
    for (int a = 0; a < 20; ++a) {
        const std::string top = root_ + "/dir" + std::to_string(a);
        mkdir(top.c_str(), 0755);
        for (int b = 0; b < 20; ++b) {
            const std::string sub = top + "/sub" + std::to_string(b);
            mkdir(sub.c_str(), 0755);
            for (int f = 0; f < 200; ++f) {
                const std::string file = sub + "/file-" + std::to_string(f) + ".dat";
                const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
                // Sizes run from 0 to 4 bytes and so stay within "data": file 7 gets 7 % 5 = 2
                // bytes, "da". A write of 0 bytes returns 0 and does not count as a failure.
                if (fd < 0 || write(fd, "data", static_cast<size_t>(f % 5)) < 0) {
                    perror(file.c_str());
                    exit(1);
                }
                close(fd);
            }
            for (int l = 0; l < 50; ++l) {
                // The target is relative and resolves in the link's own folder, where the files
                // were made just before.
                const std::string target = "file-" + std::to_string(l) + ".dat";
                const std::string link = sub + "/link-" + std::to_string(l);
                if (symlink(target.c_str(), link.c_str()) != 0) {
                    perror(link.c_str());
                    exit(1);
                }
            }
        }
    }
}

TreeFixture::~TreeFixture() {
    removeTree(root_);
}

SleeperFixture::SleeperFixture(int count) {
    const std::vector<std::string> longArgs(400, "0");
    for (int i = 0; i < count; ++i) {
        // sleep adds up its arguments, so the long ones change nothing.
        std::vector<std::string> args = {"sleep", "600"};
        // Children 0, 10, 20 and so on get 402 arguments, a command line of 6 + 4 + 400 * 2 = 810
        // bytes with its NULs.
        if (i % 10 == 0) {
            args.insert(args.end(), longArgs.begin(), longArgs.end());
        }
        std::vector<std::string> env = {
            "PATH=/usr/bin:/bin", i % 3 == 0 ? "QEL_BENCH=shared" : "QEL_BENCH=" + std::to_string(i)};
        std::vector<char*> argv;
        // The pointers lead into the strings of `args`, which must be complete by now: a later
        // insert could move them.
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        pid_t child;
        // posix_spawnp returns an error number, not -1; only children that started are kept for
        // the destructor.
        if (posix_spawnp(&child, "sleep", nullptr, nullptr, argv.data(), envp.data()) == 0) {
            children_.push_back(child);
        }
    }
    // Every child reaches its sleep before anything is measured.
    usleep(500000);
}

SleeperFixture::~SleeperFixture() {
    // All are killed before the first wait, so they die side by side; waitpid then reaps each,
    // leaving no zombies in /proc.
    for (pid_t child : children_) {
        kill(child, SIGKILL);
    }
    for (pid_t child : children_) {
        waitpid(child, nullptr, 0);
    }
}

KovSimFixture::KovSimFixture(const std::string& program, const std::string& dir)
    : program_(program), socket_(dir + "/kov-sim.sock"), pid_(-1) {
    const std::string db = dir + "/kov-sim.db";
    pid_ = fork();
    if (pid_ == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(program_.c_str(), program_.c_str(), "serve", "--socket", socket_.c_str(), "--db",
              db.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails; _exit skips the exit handlers and stdio buffers copied from
        // the parent.
        _exit(127);
    }
    setenv("KOV_SIM_SOCKET", socket_.c_str(), 1);
    // The socket's appearance is the sign of readiness, awaited for at most about 250 * 20 ms = 5
    // s.
    for (int i = 0; i < 250 && access(socket_.c_str(), F_OK) != 0; ++i) {
        usleep(20000);
    }
    if (access(socket_.c_str(), F_OK) != 0) {
        fprintf(stderr, "kov-sim did not start\n");
        exit(1);
    }
}

KovSimFixture::~KovSimFixture() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

bool KovSimFixture::ctl(const std::string& arguments) const {
    // `arguments` stands outside the quotes, so the shell splits it into separate words.
    const std::string command =
        "'" + program_ + "' ctl --socket '" + socket_ + "' " + arguments + " > /dev/null";
    return system(command.c_str()) == 0;
}

}  // namespace qelbench
