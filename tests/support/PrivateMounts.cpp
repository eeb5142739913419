/*
 * Forks a child that sets up the mounts, runs the scene and sends its text through a pipe; the
 * parent collects the text, then checks the exit status.
 */
#include "PrivateMounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qeltest {

std::string inPrivateMounts(const std::function<bool()>& mountIt,
                            const std::function<std::string()>& scene) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return "no pipe";
    }
    const pid_t child = fork();
    if (child < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return "no child";
    }
    if (child == 0) {
        close(pipeFds[0]);
        std::string result = "skip";
        // Mounts can start out shared with the parent namespace, so the whole tree turns private
        // before `mountIt` runs.
        if (unshare(CLONE_NEWNS) == 0 &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && mountIt()) {
            result = scene();
        }
        const bool written = write(pipeFds[1], result.data(), result.size()) ==
                             static_cast<ssize_t>(result.size());
        // Skips the exit handlers and stdio buffers copied from the parent.
        _exit(written ? 0 : 2);
    }
    // With this copy open, the read loop would never meet end of file.
    close(pipeFds[1]);
    std::string result;
    char block[4096];
    ssize_t got;
    // Drained before waitpid, since a child whose text overfills the pipe blocks in write.
    while ((got = read(pipeFds[0], block, sizeof(block))) > 0) {
        result.append(block, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed: " + result;
    }
    return result;
}

}  // namespace qeltest
