/*
 * Moves length-prefixed frames over a non-blocking Unix stream socket under a deadline. Each
 * system call is tried first; only when the socket would block does the code wait in poll and then
 * try again. Sending passes header and body to the kernel together, while receiving checks the
 * header before it takes any of the body. The descriptor is the only state kept between calls,
 * with -1 for closed. A failed connect closes it, but a failed send or receive leaves it open,
 * possibly in mid-frame, so the caller has to close the channel before using it again.
 */
#include "KovChannel.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "KovErrorText.h"
#include "KovWire.h"

namespace kov {

namespace {

// Bodies are read in pieces of this size, so that a peer announcing a large
// frame costs memory only for the bytes it really sends.
const std::size_t kReadChunk = 64 * 1024;

std::string errnoText(const char* what, int error) {
    return std::string(what) + ": " + errorText(error);
}

// Milliseconds for poll until `deadline`: -1 without one, rounded up so
// that poll does not return just before the deadline.
int pollTimeout(Deadline deadline) {
    if (deadline == Deadline::max()) {
        return -1;
    }
    Clock::time_point now = Clock::now();
    if (deadline <= now) {
        return 0;
    }
    // Counted in microseconds so that part of a millisecond still rounds up: 1500 left gives (1500
    // + 999) / 1000 = 2, where plain division would give 1 and wake too early.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    long long ms = (left + 999) / 1000;
    // One poll lasts an hour at most, which keeps the value within int; wait polls again if the
    // deadline is later.
    return static_cast<int>(std::min<long long>(ms, 60 * 60 * 1000));
}

}  // namespace

Deadline deadlineAfter(long ms) {
    return Clock::now() + std::chrono::milliseconds(ms);
}

Channel::Channel() : fd_(-1) {}

Channel::Channel(int fd) : fd_(fd) {}

Channel::~Channel() {
    close();
}

void Channel::close() {
    if (fd_ >= 0) {
        // Even on EINTR the descriptor is gone on Linux; retrying could
        // close one that another thread just opened.
        ::close(fd_);
        // Makes a second close, or the destructor after a close, do nothing.
        fd_ = -1;
    }
}

void Channel::shutdown() {
    // fd_ is left as it is, so the number cannot be reused while another thread is blocked on it;
    // the owning thread still has to call close.
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
    }
}

Channel::Result Channel::wait(short events, Deadline deadline, std::string& error) {
    for (;;) {
        struct pollfd p;
        p.fd = fd_;
        p.events = events;
        p.revents = 0;
        // The timeout is worked out afresh on each pass, so time lost to signals counts against
        // the same deadline. A deadline already past still gives one poll with timeout 0, and a
        // ready socket then counts as ready.
        int n = ::poll(&p, 1, pollTimeout(deadline));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errnoText("poll", errno);
            return kError;
        }
        if (n == 0) {
            // The poll may have been only an hour's slice of a longer wait, so the clock decides.
            if (Clock::now() >= deadline) {
                error = "timed out";
                return kTimeout;
            }
            continue;
        }
        if (p.revents & POLLNVAL) {
            error = "poll: bad descriptor";
            return kError;
        }
        // POLLHUP and POLLERR also end the wait: the following recv or send
        // then reports what happened.
        return kOk;
    }
}

Channel::Result Channel::connect(const std::string& path, Deadline deadline, std::string& error) {
    // Comes before the path check, so a rejected path also leaves the channel closed.
    close();
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Room must remain for the ending zero: with Linux's 108 bytes of sun_path, 107 characters fit
    // and 108 are refused. A zero inside the path would cut it short or, in first place, select
    // the abstract namespace.
    if (path.empty() || path.size() >= sizeof address.sun_path ||
        path.find('\0') != std::string::npos) {
        error = path.empty() ? "empty socket path" : "socket path too long or invalid";
        return kError;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error = errnoText("socket", errno);
        return kError;
    }
    const struct sockaddr* target = reinterpret_cast<const struct sockaddr*>(&address);
    for (;;) {
        if (::connect(fd_, target, sizeof address) == 0) {
            return kOk;
        }
        // Saved because later calls, close among them, may change errno before the message is
        // built.
        int e = errno;
        if (e == EISCONN) {
            return kOk;
        }
        if (e == EAGAIN) {
            // The service's backlog is full; Unix sockets offer nothing to
            // wait on, so try again shortly.
            if (Clock::now() >= deadline) {
                close();
                error = "timed out";
                return kTimeout;
            }
            // The clock is checked before each nap, so the call can overrun its deadline by about
            // one nap.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (e == EINPROGRESS || e == EALREADY || e == EINTR) {
            Result r = wait(POLLOUT, deadline, error);
            if (r != kOk) {
                close();
                return r;
            }
            // Writable only means that the attempt has ended; SO_ERROR tells how. A nonzero value
            // is the errno of the failure and replaces e in the message below.
            int soError = 0;
            socklen_t length = sizeof soError;
            if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) {
                e = errno;
            } else if (soError == 0) {
                return kOk;
            } else {
                e = soError;
            }
        }
        close();
        error = errnoText("connect", e);
        return kError;
    }
}

Channel::Result Channel::sendFrame(const std::string& body, Deadline deadline,
                                   std::string& error) {
    if (fd_ < 0) {
        error = "not connected";
        return kError;
    }
    // Refused before any byte goes out, so the stream stays in step; an empty body is refused too.
    if (body.empty() || body.size() > kMaxFrameBytes) {
        error = "message too large";
        return kError;
    }
    unsigned char header[kFrameHeaderBytes];
    putFrameHeader(static_cast<std::uint32_t>(body.size()), header);
    std::size_t total = sizeof header + body.size();
    std::size_t sent = 0;
    while (sent < total) {
        struct iovec parts[2];
        int count = 0;
        if (sent < sizeof header) {
            parts[count].iov_base = header + sent;
            parts[count].iov_len = sizeof header - sent;
            ++count;
        }
        // sent counts header and body as one run: when it is 10 past the header, the header part
        // is left out and the body resumes at offset 10.
        std::size_t bodySent = sent > sizeof header ? sent - sizeof header : 0;
        parts[count].iov_base = const_cast<char*>(body.data()) + bodySent;
        parts[count].iov_len = body.size() - bodySent;
        ++count;
        struct msghdr message;
        std::memset(&message, 0, sizeof message);
        message.msg_iov = parts;
        message.msg_iovlen = count;
        ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Result r = wait(POLLOUT, deadline, error);
            if (r != kOk) {
                return r;
            }
            continue;
        }
        error = errnoText("send", errno);
        return kError;
    }
    return kOk;
}

Channel::Result Channel::readExactly(char* data, std::size_t size, bool started,
                                     Deadline deadline, std::string& error) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::recv(fd_, data + got, size - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // End of stream and a reset are treated alike. The result is kClosed only if no byte of
        // the frame has come; part of a header makes got positive, and started covers a body piece
        // of which nothing has arrived.
        if (n == 0 || errno == ECONNRESET) {
            if (!started && got == 0) {
                error = "connection closed";
                return kClosed;
            }
            error = "connection closed in the middle of a frame";
            return kError;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Result r = wait(POLLIN, deadline, error);
            if (r != kOk) {
                return r;
            }
            continue;
        }
        error = errnoText("recv", errno);
        return kError;
    }
    return kOk;
}

Channel::Result Channel::receiveFrame(std::string& body, Deadline deadline, std::string& error) {
    if (fd_ < 0) {
        error = "not connected";
        return kError;
    }
    unsigned char header[kFrameHeaderBytes];
    Result r = readExactly(reinterpret_cast<char*>(header), sizeof header, false, deadline, error);
    if (r != kOk) {
        return r;
    }
    std::uint32_t size = 0;
    // After a refused length the body is still unread and the start of the next frame is unknown,
    // so the connection cannot carry on.
    if (!parseFrameHeader(header, size)) {
        error = "frame length " + std::to_string(size) + " out of range";
        return kBadFrame;
    }
    body.clear();
    // A frame of 150000 bytes is read as 65536, 65536 and 18928. If a piece fails, body keeps what
    // came before it and an incomplete last piece, so it is valid only with kOk.
    while (body.size() < size) {
        std::size_t old = body.size();
        std::size_t piece = std::min<std::size_t>(kReadChunk, size - old);
        body.resize(old + piece);
        r = readExactly(&body[old], piece, true, deadline, error);
        if (r != kOk) {
            return r;
        }
    }
    return kOk;
}

}  // namespace kov
