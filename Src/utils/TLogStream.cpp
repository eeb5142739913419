#include "utils/TLogStream.h"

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

}  // namespace

TLogStream::TLogStream() : stream_(nullptr), reused_(false) {
    if (threadStreamGone) {
        own_.reset(new std::ostringstream());
        stream_ = own_.get();
        return;
    }
    ThreadStream& shared = threadStream();
    if (!shared.busy) {
        shared.busy = true;
        shared.stream.str(std::string());
        shared.stream.clear();
        stream_ = &shared.stream;
        reused_ = true;
    } else {
        own_.reset(new std::ostringstream());
        stream_ = own_.get();
    }
}

TLogStream::TLogStream(TLogStream&& other)
    : stream_(other.stream_), own_(std::move(other.own_)), reused_(other.reused_) {
    other.stream_ = nullptr;
    other.reused_ = false;
}

std::ostream& TLogStream::operator<<(const char* text) { return *stream_ << text; }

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

}  // namespace qel
