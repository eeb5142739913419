/*
 * Runs the socket side of the service: one thread polls for new connections and stop signals, and
 * each accepted connection gets a thread that reads a frame, has the Service answer it and sends
 * the reply. listen() must succeed before run(). The list of connections belongs to the polling
 * thread alone; a connection thread reports its end through an atomic flag, and the polling thread
 * then joins and frees it. stop() wakes sleeping threads through a condition variable and the
 * others by shutting down their channels, then joins them all.
 */
#include "Server.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>

#include "KovWire.h"

namespace kovsim {

namespace {

// A reply that cannot be sent in this time goes to a client that stopped
// reading; the connection is dropped.
const long kSendTimeoutMs = 10000;

// The blocked set and the signalfd set must be the same: a signal that is read but not blocked
// would still take its default action and kill the process.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// The limit leaves room for the terminating zero that memset provides; on Linux sun_path has 108
// bytes, so a path may have 107. A zero byte inside the path would cut it short, so it is
// rejected.
bool makeAddress(const std::string& path, struct sockaddr_un& address, std::string& error) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path ||
        path.find('\0') != std::string::npos) {
        error = "cannot listen on " + path + ": socket path empty or longer than " +
                std::to_string(sizeof address.sun_path - 1) + " bytes";
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Only kProbeFailed comes with a filled error; for the other values listen() decides what to say.
enum Probe { kNothing, kLive, kStale, kProbeFailed };

// What is at `path`: nothing, a socket with a live service behind it, a
// socket file that nobody serves, or something else (described in `error`).
Probe probe(const std::string& path, const struct sockaddr_un& address, std::string& error) {
    struct stat info;
    // lstat does not follow links, so a symbolic link at the path counts as something that is not
    // a socket, even if it points to one.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return kNothing;
        }
        error = "cannot use " + path + ": " + std::strerror(errno);
        return kProbeFailed;
    }
    if (!S_ISSOCK(info.st_mode)) {
        error = path + " exists and is not a socket";
        return kProbeFailed;
    }
    // Non-blocking, so that a service with a full backlog cannot hold up the start.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return kProbeFailed;
    }
    int rc = ::connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
    // Saved at once because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    // EAGAIN: a service whose backlog is full is still alive.
    if (rc == 0 || e == EAGAIN || e == EINPROGRESS) {
        return kLive;
    }
    // The socket file exists but nobody listens on it, as after a service that was killed.
    if (e == ECONNREFUSED) {
        return kStale;
    }
    error = "cannot use " + path + ": " + std::strerror(e);
    return kProbeFailed;
}

}  // namespace

Server::Server(Service& service)
    : service_(service),
      listenFd_(-1),
      signalFd_(-1),
      socketDevice_(0),
      socketInode_(0),
      stopping_(false) {
    // Threads inherit the mask of the thread that starts them, so this has to come before the
    // first connection thread.
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The connection threads are joined before the members they use are destroyed.
Server::~Server() {
    stop();
    if (signalFd_ >= 0) {
        ::close(signalFd_);
    }
}

bool Server::listen(const std::string& path, std::string& error) {
    struct sockaddr_un address;
    if (!makeAddress(path, address, error)) {
        return false;
    }
    switch (probe(path, address, error)) {
    case kLive:
        error = "socket " + path + " is in use by a running service";
        return false;
    case kStale:
        // If someone else removed the file since the probe, the goal is reached all the same.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = "cannot remove the stale socket " + path + ": " + std::strerror(errno);
            return false;
        }
        break;
    case kProbeFailed:
        return false;
    case kNothing:
        break;
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Creates the socket file. Another service may have bound the path after the probe, hence the
    // separate message for EADDRINUSE.
    if (::bind(listenFd_, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) !=
        0) {
        int e = errno;
        error = e == EADDRINUSE ? "socket " + path + " is in use by a running service"
                                : "cannot listen on " + path + ": " + std::strerror(e);
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    // From here on the file is ours, to be removed at the end; the inode
    // tells whether it still is (someone may have replaced it).
    path_ = path;
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        socketDevice_ = info.st_dev;
        socketInode_ = info.st_ino;
    }
    // The path is already noted at this point, so on failure stop() removes the file that bind()
    // created.
    if (::listen(listenFd_, 64) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        stop();
        return false;
    }
    return true;
}

// Every way out after the first check goes through stop(), so no connection thread outlives the
// call.
bool Server::run(std::string& error) {
    if (listenFd_ < 0) {
        error = "not listening";
        return false;
    }
    sigset_t set = stopSignals();
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd_ < 0) {
        error = std::string("signalfd: ") + std::strerror(errno);
        stop();
        return false;
    }
    for (;;) {
        struct pollfd fds[2];
        fds[0].fd = listenFd_;
        fds[0].events = POLLIN;
        fds[1].fd = signalFd_;
        fds[1].events = POLLIN;
        fds[0].revents = fds[1].revents = 0;
        // Wakes up now and then to join the threads of ended connections.
        int n = ::poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR) {
            error = std::string("poll: ") + std::strerror(errno);
            stop();
            return false;
        }
        // Looked at before the listening socket, so a stop request wins over a connection that is
        // waiting.
        if (n > 0 && (fds[1].revents & POLLIN)) {
            struct signalfd_siginfo info;
            if (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                break;
            }
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            accept();
        }
        reap(false);
    }
    stop();
    return true;
}

// Called when poll reports the socket readable. It cannot block even if the peer has gone again by
// then, because the listening socket is non-blocking.
void Server::accept() {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            std::fprintf(stderr, "kov-sim: cannot accept a connection: %s\n",
                         std::strerror(errno));
            // The pending connection stays; do not spin on it.
            ::usleep(100 * 1000);
        }
        return;
    }
    // Frees the places of ended connections first, so that they do not count against the limit.
    reap(false);
    if (connections_.size() >= kMaxConnections) {
        std::fprintf(stderr, "kov-sim: more than %zu connections; one refused\n",
                     kMaxConnections);
        ::close(fd);
        return;
    }
    std::unique_ptr<Connection> connection(new Connection(fd));
    connection->number = service_.newConnection();
    // The thread keeps this pointer. It stays valid when the unique_ptr moves into the list,
    // because the Connection itself does not move.
    Connection* raw = connection.get();
    try {
        connection->thread = std::thread([this, raw] { serve(*raw); });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "kov-sim: cannot start a thread: %s\n", e.what());
        return;  // the channel closes the descriptor
    }
    connections_.push_back(std::move(connection));
}

// The predicate covers early wake-ups and a stop that came before the wait; wait_for returns its
// final value, so a full wait gives true.
bool Server::pause(int ms) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    return !stopWake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void Server::serve(Connection& connection) {
    // Lives as long as the thread, so a registration ends with its connection and is not shared
    // with another.
    Session session;
    session.connection = connection.number;
    std::string body;
    std::string error;
    for (;;) {
        // Waits without a time limit: an idle client may stay connected until it hangs up or
        // stop() shuts the channel down.
        kov::Channel::Result r = connection.channel.receiveFrame(body, kov::Deadline::max(), error);
        if (r == kov::Channel::kBadFrame) {
            // The stream cannot be resynchronised: say why, then hang up.
            service_.noteBadFrame(session, error);
            std::string reply;
            if (kov::writeMessage(kov::makeErrorReply("bad frame: " + error), reply)) {
                connection.channel.sendFrame(reply, kov::deadlineAfter(1000), error);
            }
            break;
        }
        if (r != kov::Channel::kOk) {
            break;
        }
        Answer answer = service_.handle(session, body);
        // The delay is spent here, after handle() has released the service's lock, so other
        // connections are still answered meanwhile.
        if (answer.delayMs > 0 && !pause(answer.delayMs)) {
            break;
        }
        std::string reply;
        // If the answer cannot be written as a message, a short error takes its place, so the
        // client still gets one reply per request.
        if (!kov::writeMessage(answer.reply, reply) &&
            !kov::writeMessage(kov::makeErrorReply("answer too large for one frame"), reply)) {
            break;
        }
        if (connection.channel.sendFrame(reply, kov::deadlineAfter(kSendTimeoutMs), error) !=
            kov::Channel::kOk) {
            break;
        }
    }
    // The peer learns of the end now; the descriptor itself is closed when
    // the main thread reaps this connection.
    connection.channel.shutdown();
    // Must come last: from here on reap() may join this thread and destroy the connection.
    connection.done = true;
}

// With all set, join() waits for threads that are still busy, so stop() shuts their channels down
// first.
void Server::reap(bool all) {
    for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& c = **it;
        if (all || c.done) {
            if (c.thread.joinable()) {
                c.thread.join();
            }
            // The descriptor is closed here, after the join, so that
            // stop() never shuts down a number reused by another file.
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

// Can run twice, as after run() and again from the destructor: the descriptor and the path are
// reset once dealt with. New connections are cut off before the existing ones are ended.
void Server::stop() {
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    if (!path_.empty()) {
        struct stat info;
        if (::stat(path_.c_str(), &info) == 0 && info.st_dev == socketDevice_ &&
            info.st_ino == socketInode_) {
            ::unlink(path_.c_str());
        }
        path_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        // Set under the mutex so that a thread in pause() cannot test the flag, miss the wake-up
        // and then sleep its full time.
        stopping_ = true;
    }
    stopWake_.notify_all();
    for (auto& c : connections_) {
        c->channel.shutdown();
    }
    reap(true);
}

}  // namespace kovsim
