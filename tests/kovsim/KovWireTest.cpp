// The frame and message encoding shared by the client and kov-sim, and the
// channel that carries frames over a socket.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "KovChannel.h"
#include "KovSha256.h"
#include "KovWire.h"

namespace {

using Ms = std::chrono::milliseconds;

// Rounds down to whole milliseconds, so 149.9 ms counts as 149; lower bounds in the tests need
// some slack for it.
long elapsedMs(kov::Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<Ms>(kov::Clock::now() - start).count());
}

TEST(KovWireTest, FrameHeaderIsBigEndianAndBounded) {
    unsigned char header[4];
    // The most significant byte goes first: 0x01020304 becomes 01 02 03 04, and parsing has to
    // give the same number back.
    kov::putFrameHeader(0x01020304, header);
    EXPECT_EQ(0x01, header[0]);
    EXPECT_EQ(0x04, header[3]);
    std::uint32_t size = 0;
    EXPECT_TRUE(kov::parseFrameHeader(header, size));
    EXPECT_EQ(0x01020304u, size);

    // The cases sit on both sides of each bound: 0 and 1 at the bottom, 0x02000000 (33554432
    // bytes) and one more at the top.
    const struct {
        unsigned char bytes[4];
        bool valid;
    } cases[] = {
        {{0, 0, 0, 0}, false},           // empty frames are not allowed
        {{0, 0, 0, 1}, true},
        {{0x02, 0, 0, 0}, true},         // exactly the limit
        {{0x02, 0, 0, 1}, false},        // one above it
        {{0xFF, 0xFF, 0xFF, 0xFF}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.valid, kov::parseFrameHeader(c.bytes, size)) << size;
    }
}

TEST(KovWireTest, EveryByteSurvivesARoundTrip) {
    // The 256 byte values and nine more make 265 bytes. The first is a zero byte, so the value has
    // to travel as a std::string with its length, not as a C string.
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    bytes += "\xC3\x28\xED\xA0\x80\xF0\x9F\x98\x80";  // invalid and valid UTF-8
    Json::Value message = kov::makeRequest("checkContent");
    message["data"] = bytes;
    message["empty"] = "";
    // The smallest int is written as a difference because 2147483648 does not fit an int before
    // the minus sign is applied.
    message["flags"] = -2147483647 - 1;
    message["version"] = 4294967295u;
    message["accepted"] = true;

    std::string body;
    ASSERT_TRUE(kov::writeMessage(message, body));
    // The data contains a newline byte, so this shows that the writer escapes it and the body
    // stays on one line.
    EXPECT_EQ(std::string::npos, body.find('\n'));
    Json::Value back;
    std::string error;
    ASSERT_TRUE(kov::parseMessage(body, back, error)) << error;
    std::string data;
    ASSERT_TRUE(kov::getString(back, "data", data));
    EXPECT_EQ(bytes, data);
    int flags = 0;
    EXPECT_TRUE(kov::getInt(back, "flags", flags));
    EXPECT_EQ(-2147483647 - 1, flags);
    std::int64_t version = 0;
    // 4294967295 is beyond int, so it is read through the overload that takes a range and stores
    // 64 bits.
    EXPECT_TRUE(kov::getInt(back, "version", 0, UINT32_MAX, version));
    EXPECT_EQ(4294967295, version);
    bool accepted = false;
    EXPECT_TRUE(kov::getBool(back, "accepted", accepted));
    EXPECT_TRUE(accepted);
}

// writeMessageWith adds one string member to a message while writing it. The plain writer, given
// the same member inside the message, serves as the reference.
TEST(KovWireTest, ALargeMemberWrittenStraightIntoTheBodyReadsBackTheSame) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    bytes += "\xC3\x28\xED\xA0\x80";
    struct Case {
        Json::Value message;
        std::string value;
    };
    Json::Value request = kov::makeRequest("checkContent");
    request["type"] = "list_dir";
    request["flags"] = 0;
    // The cases cover a member added after others, an empty value, and a message with no other
    // member, where no separating comma may appear.
    const Case cases[] = {
        {request, bytes},
        {request, ""},
        {Json::Value(Json::objectValue), bytes},
    };
    for (const Case& c : cases) {
        std::string body;
        ASSERT_TRUE(kov::writeMessageWith(c.message, "data", c.value, body));
        // Exactly as large as the writer of whole messages makes it.
        Json::Value whole = c.message;
        whole["data"] = c.value;
        std::string wholeBody;
        ASSERT_TRUE(kov::writeMessage(whole, wholeBody));
        // Sizes and parsed values are compared rather than the texts, so the added member may
        // stand at another place in the body.
        EXPECT_EQ(wholeBody.size(), body.size());
        Json::Value back;
        std::string error;
        ASSERT_TRUE(kov::parseMessage(body, back, error)) << error << " " << body;
        EXPECT_EQ(whole, back);
    }
    // A member already there, or a body past one frame, is refused.
    std::string body;
    EXPECT_FALSE(kov::writeMessageWith(request, "type", bytes, body));
    // The value alone takes up kMaxFrameBytes, so its quotes, its name and the other members push
    // the body over the limit.
    EXPECT_FALSE(kov::writeMessageWith(request, "data", std::string(kov::kMaxFrameBytes, 'x'), body));
}

TEST(KovWireTest, BadBodiesAreRejectedWithAReason) {
    const char* const bodies[] = {
        "",
        "not json",
        "[1, 2]",                                    // not an object
        "\"text\"",
        "{\"call\": \"x\"} trailing",
        "{\"call\": \"x\", \"call\": \"y\"}",        // duplicate key
        "{'call': 'x'}",
        "{\"a\": [[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]}",  // nested too deep
        "{\"a\": \"unterminated",
        "{\"a\": NaN}",
    };
    for (const char* body : bodies) {
        Json::Value message;
        std::string error;
        EXPECT_FALSE(kov::parseMessage(body, message, error)) << body;
        EXPECT_FALSE(error.empty()) << body;
        // A reason without a newline fits on one line of output, whatever the broken body held.
        EXPECT_EQ(std::string::npos, error.find('\n')) << error;
    }
}

// The getters return false for a missing member, a wrong type or a value out of range, without
// converting: the string "7" is not an int, and neither are true and 1.5.
TEST(KovWireTest, TypedMembersCheckTypeAndRange) {
    Json::Value message;
    std::string error;
    ASSERT_TRUE(kov::parseMessage(
        "{\"i\": 7, \"big\": 4294967296, \"s\": \"7\", \"b\": true, \"f\": 1.5}", message, error));
    int i = -1;
    EXPECT_TRUE(kov::getInt(message, "i", i));
    EXPECT_EQ(7, i);
    // Set back to -1 so that the check after the failing calls can tell whether one of them wrote
    // to it.
    i = -1;
    EXPECT_FALSE(kov::getInt(message, "big", i));  // beyond int
    EXPECT_FALSE(kov::getInt(message, "s", i));
    EXPECT_FALSE(kov::getInt(message, "b", i));
    EXPECT_FALSE(kov::getInt(message, "f", i));
    EXPECT_FALSE(kov::getInt(message, "missing", i));
    EXPECT_EQ(-1, i);  // untouched by the failures
    std::int64_t v = 0;
    // The member is a proper integer, but 7 lies below the range of 8 to 10 asked for.
    EXPECT_FALSE(kov::getInt(message, "i", 8, 10, v));
    std::string s;
    EXPECT_FALSE(kov::getString(message, "i", s));
    EXPECT_TRUE(kov::getString(message, "s", s));
    bool b = false;
    EXPECT_FALSE(kov::getBool(message, "i", b));
    // A value that is no object has no members; JsonCpp raises an error for such a lookup, so the
    // getter must test the type first.
    EXPECT_FALSE(kov::getInt(Json::Value("not an object"), "i", i));
}

TEST(KovWireTest, RepliesTellOkFromError) {
    std::string error;
    EXPECT_TRUE(kov::isOkReply(kov::makeOkReply(), error));
    EXPECT_FALSE(kov::isOkReply(kov::makeErrorReply("registration refused"), error));
    // `error` still holds this text at the next call, which therefore has to replace it and not
    // just leave it.
    EXPECT_EQ("registration refused", error);
    // A failure with an empty reason still tells that it has none.
    EXPECT_FALSE(kov::isOkReply(kov::makeErrorReply(""), error));
    EXPECT_EQ("failed without a reason", error);
    // A reply must say that it is ok: neither an empty object nor a request passes for one.
    EXPECT_FALSE(kov::isOkReply(Json::Value(Json::objectValue), error));
    EXPECT_FALSE(kov::isOkReply(kov::makeRequest("x"), error));
}

TEST(KovWireTest, Sha256MatchesKnownDigests) {
    std::string hex;
    // The digests of the empty text and of "abc" are the published test values; the comparison
    // also pins the hex digits to upper case.
    ASSERT_TRUE(kov::sha256Hex("", hex));
    EXPECT_EQ("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", hex);
    ASSERT_TRUE(kov::sha256Hex("abc", hex));
    EXPECT_EQ("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", hex);
    // Fed in pieces, the digest is the same.
    kov::Sha256 sha;
    EXPECT_TRUE(sha.update("a", 1));
    EXPECT_TRUE(sha.update("bc", 2));
    std::string pieces;
    EXPECT_TRUE(sha.finish(pieces));
    // `hex` still holds the digest of "abc" made in one call, so equality shows that splitting it
    // into 1 and 2 bytes changes nothing.
    EXPECT_EQ(hex, pieces);
}

// A connected pair: the channel under test and a raw descriptor for the
// other end.
class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        // Both ends are non-blocking, so the channel has to wait for readiness itself and can keep
        // its deadlines.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
        channel_.reset(new kov::Channel(fds[0]));
        peer_ = fds[1];
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, when peer_ is still -1.
        if (peer_ >= 0) {
            close(peer_);
        }
    }
    void closePeer() {
        close(peer_);
        // Forgetting the number keeps TearDown from closing it again, when it might already belong
        // to another file.
        peer_ = -1;
    }
    std::unique_ptr<kov::Channel> channel_;
    int peer_ = -1;
};

TEST_F(ChannelTest, FrameArrivingInSinglesIsReassembled) {
    const std::string body = "{\"call\":\"getSecurityLevel\"}";
    std::string frame(4, '\0');
    kov::putFrameHeader(static_cast<std::uint32_t>(body.size()),
                        reinterpret_cast<unsigned char*>(&frame[0]));
    frame += body;
    // The 31 bytes, 4 of header and 27 of body, are written by a second thread because
    // receiveFrame blocks this one until the frame is whole.
    std::thread writer([&] {
        for (char c : frame) {
            ASSERT_EQ(1, write(peer_, &c, 1));
            std::this_thread::sleep_for(Ms(1));
        }
    });
    std::string received;
    std::string error;
    // EXPECT and not ASSERT: returning early would destroy a thread that is not joined, which ends
    // the program.
    EXPECT_EQ(kov::Channel::kOk,
              channel_->receiveFrame(received, kov::deadlineAfter(5000), error)) << error;
    writer.join();
    EXPECT_EQ(body, received);
}

TEST_F(ChannelTest, LargeFrameGoesThroughBothWays) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds));
    // The fixture's other end is a raw descriptor, so this test makes its own pair with a channel
    // on both sides. The body travels from a to b.
    kov::Channel a(fds[0]);
    kov::Channel b(fds[1]);
    // Far more than a socket buffer, so both sides must wait for the other.
    std::string body(3 << 20, 'x');
    std::string error;
    std::thread sender([&] {
        // The sender has its own error string because `error` is in use by the receiving thread at
        // the same time.
        std::string e;
        EXPECT_EQ(kov::Channel::kOk, a.sendFrame(body, kov::deadlineAfter(10000), e)) << e;
    });
    std::string received;
    EXPECT_EQ(kov::Channel::kOk, b.receiveFrame(received, kov::deadlineAfter(10000), error));
    sender.join();
    // Comparing sizes keeps a failure from printing megabytes of text.
    EXPECT_EQ(body.size(), received.size());
}

TEST_F(ChannelTest, SilentPeerTimesOutOnTime) {
    std::string received;
    std::string error;
    kov::Clock::time_point start = kov::Clock::now();
    EXPECT_EQ(kov::Channel::kTimeout,
              channel_->receiveFrame(received, kov::deadlineAfter(150), error));
    long ms = elapsedMs(start);
    // The lower bound leaves 10 ms for rounding and clock differences; the upper one leaves room
    // for a busy machine while still showing that the wait ends.
    EXPECT_GE(ms, 140);
    EXPECT_LT(ms, 1000);
}

TEST_F(ChannelTest, PeerGoneIsReportedNotSignalled) {
    // A SIGPIPE would end the test program.
    signal(SIGPIPE, SIG_DFL);
    closePeer();
    std::string error;
    EXPECT_EQ(kov::Channel::kError, channel_->sendFrame("{}", kov::deadlineAfter(1000), error));
    std::string received;
    // End of stream before the first byte of a frame is an orderly close, kClosed; in the middle
    // of a frame it is kError.
    EXPECT_EQ(kov::Channel::kClosed,
              channel_->receiveFrame(received, kov::deadlineAfter(1000), error));
}

TEST_F(ChannelTest, FrameCutShortIsAnError) {
    // The header promises 10 bytes and 2 follow. What was written before the close can still be
    // read, so the receiver gets into the body before it meets the end.
    const unsigned char partial[] = {0, 0, 0, 10, '{', '"'};
    ASSERT_EQ(static_cast<ssize_t>(sizeof partial), write(peer_, partial, sizeof partial));
    closePeer();
    std::string received;
    std::string error;
    EXPECT_EQ(kov::Channel::kError,
              channel_->receiveFrame(received, kov::deadlineAfter(1000), error));
}

TEST_F(ChannelTest, OutOfRangeLengthIsABadFrame) {
    // 0x7F000000 is far above the limit of 0x02000000. The peer stays open and sends no body, so
    // the header alone must decide the result.
    const unsigned char header[] = {0x7F, 0, 0, 0};
    ASSERT_EQ(4, write(peer_, header, 4));
    std::string received;
    std::string error;
    EXPECT_EQ(kov::Channel::kBadFrame,
              channel_->receiveFrame(received, kov::deadlineAfter(1000), error));
    EXPECT_TRUE(received.empty());  // nothing allocated for the claimed size
}

TEST(ChannelConnectTest, MissingServiceFailsAtOnce) {
    kov::Channel channel;
    std::string error;
    kov::Clock::time_point start = kov::Clock::now();
    EXPECT_EQ(kov::Channel::kError,
              channel.connect("/nonexistent/kov-sim.sock", kov::deadlineAfter(2000), error));
    // Well under the 2000 ms allowed, so connect cannot have kept trying until its deadline.
    EXPECT_LT(elapsedMs(start), 500);
    EXPECT_NE(std::string::npos, error.find("No such file")) << error;
    EXPECT_FALSE(channel.isOpen());
    // A Unix socket address has room for about a hundred bytes of path, 108 on Linux, so 200 have
    // to be refused and not cut off.
    EXPECT_EQ(kov::Channel::kError,
              channel.connect(std::string(200, 'x'), kov::deadlineAfter(2000), error));
}

}  // namespace
