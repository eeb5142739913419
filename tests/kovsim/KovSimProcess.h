// Runs the built kov-sim for one test: "serve" on a socket in a temporary
// folder of its own, and "ctl" commands against it.  Used from the test's
// main thread; the client calls under test may run on other threads.
#ifndef QEL_TESTS_KOVSIM_KOVSIMPROCESS_H_
#define QEL_TESTS_KOVSIM_KOVSIMPROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kovsimtest {

class KovSimProcess {
public:
    // Makes the temporary folder; nothing runs yet.
    KovSimProcess();
    // Stops the service if it runs and removes the folder.
    ~KovSimProcess();
    KovSimProcess(const KovSimProcess&) = delete;
    KovSimProcess& operator=(const KovSimProcess&) = delete;

    // Starts "kov-sim serve" and waits for its ready line.  Returns false
    // with a reason (and stderr of the service) when it does not come.
    bool start(std::string& error);
    // SIGTERM, then waits; returns the exit status (-1 when killed by a
    // signal or not running).
    int stop();
    // SIGKILL, then waits: a service that dies without cleaning up.
    void kill();
    bool running() const { return pid_ > 0; }

    // Runs "kov-sim ctl --socket SOCKET ARGS..." and returns its exit
    // status; its standard output goes to `out` when given.
    int ctl(const std::vector<std::string>& args, std::string* out = nullptr) const;
    // Runs kov-sim with ARGS as they are; stdout and stderr go to `out`.
    static int run(const std::vector<std::string>& args, std::string* out);

    const std::string& folder() const { return folder_; }
    const std::string& socket() const { return socket_; }
    const std::string& db() const { return db_; }

private:
    std::string folder_;
    std::string socket_;
    std::string db_;
    pid_t pid_;
    int stdoutFd_;
};

// The rows of `sql` run on the database file at `db`, each column as text
// (NULL as "NULL").  Fails the calling test on an SQLite error.
std::vector<std::vector<std::string>> query(const std::string& db, const std::string& sql);

}  // namespace kovsimtest

#endif  // QEL_TESTS_KOVSIM_KOVSIMPROCESS_H_
