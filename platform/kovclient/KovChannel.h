// One end of a Unix stream connection that carries the frames of KovWire.h.
// Every operation waits at most until a deadline, so a peer that stops
// answering costs a bounded time; a peer that goes away makes the operation
// fail, never raises SIGPIPE (sends use MSG_NOSIGNAL), and EINTR is retried.
//
// One thread uses a channel at a time; shutdown() alone may be called from
// another thread, to wake the one blocked in receiveFrame.
#ifndef PLATFORM_KOVCLIENT_KOVCHANNEL_H_
#define PLATFORM_KOVCLIENT_KOVCHANNEL_H_

#include <chrono>
#include <string>

namespace kov {

typedef std::chrono::steady_clock Clock;
// Deadline::max() means no time limit.
typedef Clock::time_point Deadline;

// The deadline `ms` milliseconds from now.
Deadline deadlineAfter(long ms);

class Channel {
public:
    enum Result {
        kOk,
        kTimeout,   // the deadline passed first
        kClosed,    // the peer closed the connection before a frame began
        kBadFrame,  // a header with a length out of range
        kError,     // anything else, including a frame cut short
    };

    Channel();
    // Takes ownership of a connected, non-blocking stream socket.
    explicit Channel(int fd);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Connects to the Unix socket at `path`, closing any previous
    // connection first.  On failure the channel is closed and `error` holds
    // a one-line reason (e.g. the strerror text of ECONNREFUSED).
    Result connect(const std::string& path, Deadline deadline, std::string& error);

    // Sends `body` (at most kMaxFrameBytes) as one frame.
    Result sendFrame(const std::string& body, Deadline deadline, std::string& error);

    // Receives one frame into `body`.  A frame that is too long is not read.
    Result receiveFrame(std::string& body, Deadline deadline, std::string& error);

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();
    // Shuts both directions down without closing the descriptor, which
    // wakes a thread waiting in receiveFrame or sendFrame.
    void shutdown();

private:
    // Waits for `events` on the socket.  kOk when ready.
    Result wait(short events, Deadline deadline, std::string& error);
    // Reads exactly `size` bytes.  `started` tells whether part of a frame
    // was read before, which turns an orderly close into an error.
    Result readExactly(char* data, std::size_t size, bool started, Deadline deadline,
                       std::string& error);

    int fd_;
};

}  // namespace kov

#endif  // PLATFORM_KOVCLIENT_KOVCHANNEL_H_
