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
class TLogStream {
public:
    TLogStream();
    ~TLogStream();

    std::ostringstream& stream() { return *stream_; }
    std::string text() const { return stream_->str(); }

private:
    std::ostringstream* stream_;            // not owned when reused
    std::unique_ptr<std::ostringstream> own_;
    bool reused_;

    TLogStream(const TLogStream&) = delete;
    TLogStream& operator=(const TLogStream&) = delete;
};

}  // namespace qel

#endif  // QEL_UTILS_TLOGSTREAM_H_
