#ifndef QEL_UTILS_TLOGSTREAM_H_
#define QEL_UTILS_TLOGSTREAM_H_

#include <memory>
#include <sstream>
#include <string>

namespace qel {

// The string stream a log line is built in.  Setting up a stream costs more
// than writing a short line, so each thread reuses one; a line built while
// another is being built on the same thread (a logging call inside a log
// expression) gets a fresh stream.  One instance per line; not shared.
// Movable, so that the first part of a message can hand it on (TLogStart).
class TLogStream {
public:
    TLogStream();
    TLogStream(TLogStream&& other);
    ~TLogStream();

    std::ostringstream& stream() { return *stream_; }
    std::string text() const { return stream_->str(); }

    // The rest of a message written on the stream.  Out of line for texts,
    // so that each literal's length does not make a copy of its own.
    template <typename T>
    std::ostream& operator<<(const T& value) { return *stream_ << value; }
    std::ostream& operator<<(const char* text);

private:
    std::ostringstream* stream_;            // not owned when reused
    std::unique_ptr<std::ostringstream> own_;
    bool reused_;

    TLogStream(const TLogStream&) = delete;
    TLogStream& operator=(TLogStream&&) = delete;
    TLogStream& operator=(const TLogStream&) = delete;
};

}  // namespace qel

#endif  // QEL_UTILS_TLOGSTREAM_H_
