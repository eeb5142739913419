#include "utils/TLogStream.h"

#include <exception>
#include <utility>

namespace qel {

namespace {

// Set when this thread's shared stream is gone: a line logged later on the
// thread (by a destructor run at exit, say) builds in a stream of its own.
// A plain flag, so it is never destroyed itself.
thread_local bool threadStreamGone = false;

struct ThreadStream {
    ~ThreadStream() { threadStreamGone = true; }

    std::ostringstream stream;
    bool busy = false;
};

ThreadStream& threadStream() {
    thread_local ThreadStream shared;
    return shared;
}

// Writes `value` on `stream` unless there is none.  The stream's exception
// mask stays empty: an insertion that fails (memory ran out) sets the
// stream's state instead of raising, and the part is left out.
template <typename T>
void put(std::ostringstream* stream, const T& value) noexcept {
    if (stream != nullptr) {
        *stream << value;
    }
}

}  // namespace

TLogStream::TLogStream() noexcept : stream_(nullptr), reused_(false) {
    try {
        if (!threadStreamGone) {
            ThreadStream& shared = threadStream();
            if (!shared.busy) {
                shared.busy = true;
                shared.stream.str(std::string());
                shared.stream.clear();
                stream_ = &shared.stream;
                reused_ = true;
                return;
            }
        }
        own_.reset(new std::ostringstream());
        stream_ = own_.get();
    } catch (const std::exception&) {
    }
}

TLogStream::TLogStream(TLogStream&& other) noexcept
    : stream_(other.stream_), own_(std::move(other.own_)), reused_(other.reused_) {
    other.stream_ = nullptr;
    other.reused_ = false;
}

TLogStream::~TLogStream() {
    if (reused_) {
        ThreadStream& shared = threadStream();
        // Formatting set by one line must not leak into the next.
        shared.stream.flags(std::ios_base::dec | std::ios_base::skipws);
        shared.stream.precision(6);
        shared.stream.width(0);
        shared.stream.fill(' ');
        shared.busy = false;
    }
}

std::string TLogStream::text() const {
    return stream_ != nullptr ? stream_->str() : std::string();
}

// The insertions stay calls (noinline): link-time optimisation would copy
// each one's test and call into every log site.
__attribute__((noinline)) TLogStream& TLogStream::operator<<(const char* text) noexcept {
    put(stream_, text);
    return *this;
}

__attribute__((noinline)) TLogStream& TLogStream::operator<<(const std::string& text) noexcept {
    put(stream_, text);
    return *this;
}

__attribute__((noinline)) TLogStream& TLogStream::operator<<(char value) noexcept {
    put(stream_, value);
    return *this;
}

__attribute__((noinline)) TLogStream& TLogStream::operator<<(signed char value) noexcept {
    put(stream_, value);
    return *this;
}

__attribute__((noinline)) TLogStream& TLogStream::operator<<(unsigned char value) noexcept {
    put(stream_, value);
    return *this;
}

__attribute__((noinline)) TLogStream& TLogStream::operator<<(int value) noexcept {
    put(stream_, value);
    return *this;
}

__attribute__((noinline)) TLogStream& TLogStream::operator<<(unsigned value) noexcept {
    // Inserted as the wider unsigned type, which other sites insert too.
    put(stream_, static_cast<unsigned long>(value));
    return *this;
}

__attribute__((noinline)) TLogStream& TLogStream::operator<<(long value) noexcept {
    put(stream_, value);
    return *this;
}

__attribute__((noinline)) TLogStream& TLogStream::operator<<(unsigned long value) noexcept {
    put(stream_, value);
    return *this;
}

__attribute__((noinline)) TLogStream& TLogStream::operator<<(long long value) noexcept {
    put(stream_, value);
    return *this;
}

__attribute__((noinline)) TLogStream& TLogStream::operator<<(unsigned long long value) noexcept {
    put(stream_, value);
    return *this;
}

__attribute__((noinline)) TLogStream& TLogStream::operator<<(double value) noexcept {
    put(stream_, value);
    return *this;
}

__attribute__((noinline)) TLogStream& TLogStream::operator<<(const void* pointer) noexcept {
    put(stream_, pointer);
    return *this;
}

__attribute__((noinline)) TLogStream& TLogStream::operator<<(std::ios_base& (*manipulator)(std::ios_base&)) noexcept {
    put(stream_, manipulator);
    return *this;
}

}  // namespace qel
