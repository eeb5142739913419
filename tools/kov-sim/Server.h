// Serves a Service on a Unix socket: accepts connections and answers each
// on a thread of its own, until SIGTERM or SIGINT.  The thread that created
// the server uses it; the constructor blocks those two signals in that
// thread (and so in every thread started after it), and run() takes them
// from a signalfd, so a signal arriving at any moment ends the service
// cleanly.
#ifndef TOOLS_KOV_SIM_SERVER_H_
#define TOOLS_KOV_SIM_SERVER_H_

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "KovChannel.h"
#include "Service.h"

namespace kovsim {

class Server {
public:
    // More connections are accepted and closed at once.
    static const std::size_t kMaxConnections = 256;

    // `service` must outlive the server.
    explicit Server(Service& service);
    // Stops serving (see run) if it has not yet.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens on `path`.  A socket file left by a service that
    // is gone is replaced.  Returns false with a one-line reason when a live
    // service answers there, the path exists and is not a socket, or it
    // cannot be bound (directory missing or not writable, path too long).
    bool listen(const std::string& path, std::string& error);

    // Serves until SIGTERM or SIGINT, then closes every connection, waits
    // for their threads and removes the socket file.  Returns false with a
    // reason when it cannot wait for signals or connections.
    bool run(std::string& error);

private:
    struct Connection {
        explicit Connection(int fd) : channel(fd), done(false), number(0) {}
        kov::Channel channel;
        std::thread thread;
        std::atomic<bool> done;
        std::int64_t number;
    };

    void serve(Connection& connection);
    // Waits `ms` milliseconds unless the server stops first; false then.
    bool pause(int ms);
    void accept();
    // Joins and drops the finished connections (all of them when `all`).
    void reap(bool all);
    void stop();

    Service& service_;
    std::string path_;
    int listenFd_;
    int signalFd_;
    dev_t socketDevice_;
    ino_t socketInode_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::mutex stopMutex_;
    std::condition_variable stopWake_;
    bool stopping_;
};

}  // namespace kovsim

#endif  // TOOLS_KOV_SIM_SERVER_H_
