// Fuzz target of the wire format between the development client and
// kov-sim (platform/kovclient/KovWire.h, KovChannel.h).  Every input is the
// byte stream one side could receive on a connection:
//  - Channel::receiveFrame, reading it from a socket pair, must cut it into
//    exactly the frames its headers announce, refuse a header out of range
//    as a bad frame, and tell a stream that ends between frames from one
//    that ends inside a frame;
//  - parseMessage of every frame's body must either refuse it with a
//    one-line reason or give an object that writeMessage writes and
//    parseMessage reads back equal, written the same again, whose typed
//    members (getInt, getString, getBool, isOkReply) agree with its types;
//  - Channel::sendFrame of the input must put exactly a header and the
//    input on the wire.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/value.h>

#include <limits>
#include <string>

#include "FuzzSupport.h"
#include "KovChannel.h"
#include "KovWire.h"

namespace {

struct SocketPair {
    int ends[2] = {-1, -1};

    SocketPair() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
            fuzz::fail(std::string("socketpair: ") + strerror(errno));
        }
    }
    ~SocketPair() {
        for (int fd : ends) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // Hands end `i` over (to a Channel).
    int take(int i) {
        const int fd = ends[i];
        ends[i] = -1;
        return fd;
    }
};

// Writes all of `bytes` into a non-blocking socket whose buffer holds them.
void sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fuzz::fail(std::string("cannot write the input into the socket: ") + strerror(errno));
        }
        done += static_cast<size_t>(n);
    }
}

std::string receiveAll(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

void checkMessage(const std::string& body) {
    Json::Value message;
    std::string error;
    if (!kov::parseMessage(body, message, error)) {
        if (error.empty() || error.find('\n') != std::string::npos) {
            fuzz::fail("refused without a one-line reason: " + fuzz::printable(error));
        }
        return;
    }
    if (!message.isObject()) {
        fuzz::fail("parseMessage gave no object for " + fuzz::printable(body));
    }
    std::string written;
    if (!kov::writeMessage(message, written)) {
        fuzz::fail("a message read cannot be written: " + fuzz::printable(body));
    }
    Json::Value again;
    if (!kov::parseMessage(written, again, error) || !(again == message)) {
        fuzz::fail("a written message reads back differently: " + fuzz::printable(body) +
                   " was written as " + fuzz::printable(written));
    }
    std::string rewritten;
    if (!kov::writeMessage(again, rewritten) || rewritten != written) {
        fuzz::fail("a message read back is written differently: " + fuzz::printable(written));
    }
    for (const std::string& key : message.getMemberNames()) {
        // The getters take C strings.
        if (key.find('\0') != std::string::npos) {
            continue;
        }
        const Json::Value& member = message[key];
        std::string text;
        bool flag = false;
        std::int64_t number = 0;
        const bool isString = kov::getString(message, key.c_str(), text);
        const bool isBool = kov::getBool(message, key.c_str(), flag);
        const bool isInt = kov::getInt(message, key.c_str(), std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max(), number);
        if (isString != member.isString() || isBool != member.isBool() ||
            isInt != member.isInt64() || (isString && text != member.asString()) ||
            (isBool && flag != member.asBool()) || (isInt && number != member.asInt64())) {
            fuzz::fail("a typed member reads wrongly: " + fuzz::printable(key) + " of " +
                       fuzz::printable(written));
        }
        int small = 0;
        if (kov::getInt(message, key.c_str(), small) !=
            (member.isInt64() && member.asInt64() >= std::numeric_limits<int>::min() &&
             member.asInt64() <= std::numeric_limits<int>::max())) {
            fuzz::fail("an int member reads wrongly: " + fuzz::printable(key) + " of " +
                       fuzz::printable(written));
        }
    }
    const Json::Value& ok = message["ok"];
    const bool isOk = ok.isBool() && ok.asBool();
    if (kov::isOkReply(message, error) != isOk || (!isOk && error.empty())) {
        fuzz::fail("isOkReply misreads " + fuzz::printable(written));
    }
}

// Receives the input as a stream of frames and checks each one against the
// headers read here.
void checkReceive(const std::string& stream) {
    SocketPair pair;
    sendAll(pair.ends[1], stream);
    shutdown(pair.ends[1], SHUT_WR);
    kov::Channel channel(pair.take(0));
    const kov::Deadline deadline = kov::deadlineAfter(5000);
    size_t at = 0;
    for (;;) {
        std::string body;
        std::string error;
        const kov::Channel::Result result = channel.receiveFrame(body, deadline, error);
        const size_t left = stream.size() - at;
        kov::Channel::Result expected = kov::Channel::kOk;
        uint32_t size = 0;
        if (left == 0) {
            expected = kov::Channel::kClosed;
        } else if (left < kov::kFrameHeaderBytes) {
            expected = kov::Channel::kError;
        } else {
            const unsigned char* header = reinterpret_cast<const unsigned char*>(stream.data() + at);
            size = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) |
                   (uint32_t(header[2]) << 8) | uint32_t(header[3]);
            uint32_t parsed = 0;
            if (kov::parseFrameHeader(header, parsed) != (size >= 1 && size <= kov::kMaxFrameBytes) ||
                (parsed != size && size >= 1 && size <= kov::kMaxFrameBytes)) {
                fuzz::fail("parseFrameHeader misreads a header of " + std::to_string(size));
            }
            if (size < 1 || size > kov::kMaxFrameBytes) {
                expected = kov::Channel::kBadFrame;
            } else if (left - kov::kFrameHeaderBytes < size) {
                expected = kov::Channel::kError;
            }
        }
        if (result != expected) {
            fuzz::fail("receiveFrame gave " + std::to_string(result) + " instead of " +
                       std::to_string(expected) + " at byte " + std::to_string(at) + " (" + error +
                       ")");
        }
        if (result != kov::Channel::kOk) {
            return;
        }
        if (body != stream.substr(at + kov::kFrameHeaderBytes, size)) {
            fuzz::fail("receiveFrame gave another body at byte " + std::to_string(at));
        }
        checkMessage(body);
        at += kov::kFrameHeaderBytes + size;
    }
}

void checkSend(const std::string& body) {
    if (body.empty()) {
        return;
    }
    SocketPair pair;
    {
        kov::Channel channel(pair.take(0));
        std::string error;
        if (channel.sendFrame(body, kov::deadlineAfter(5000), error) != kov::Channel::kOk) {
            fuzz::fail("sendFrame failed: " + error);
        }
    }
    unsigned char header[kov::kFrameHeaderBytes];
    kov::putFrameHeader(static_cast<uint32_t>(body.size()), header);
    const std::string wire = receiveAll(pair.ends[1]);
    if (wire != std::string(reinterpret_cast<char*>(header), sizeof header) + body) {
        fuzz::fail("sendFrame put " + std::to_string(wire.size()) + " bytes on the wire for " +
                   std::to_string(body.size()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkReceive(input);
    // The whole input as one body, as a peer that frames it correctly sends it.
    checkMessage(input);
    checkSend(input);
    return 0;
}
