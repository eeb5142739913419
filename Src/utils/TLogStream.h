#ifndef QEL_UTILS_TLOGSTREAM_H_
#define QEL_UTILS_TLOGSTREAM_H_

#include <ios>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

namespace qel {

// The string stream a log line is built in.  Setting up a stream costs more
// than writing a short line, so each thread reuses one; a line built while
// another is being built on the same thread (a logging call inside a log
// expression) gets a fresh stream.  One instance per line; not shared.
// Movable, so that the first part of a message can hand it on (TLogStart).
//
// Nothing of it raises: a stream that cannot be had leaves the line empty,
// a part that cannot be written is left out.  So no call site needs to
// clean the stream up for an exception, and the log sites, most of the
// library's call sites, carry no exception clean-up of their own.
class TLogStream {
public:
    TLogStream() noexcept;
    TLogStream(TLogStream&& other) noexcept;
    ~TLogStream();

    // What was written.  Raises std::bad_alloc when it cannot be copied.
    std::string text() const;

    // The rest of a message, written as a std::ostream writes it.  Out of
    // line, one for each kind of value, so that call sites only call.
    TLogStream& operator<<(const char* text) noexcept;
    TLogStream& operator<<(const std::string& text) noexcept;
    TLogStream& operator<<(char value) noexcept;
    TLogStream& operator<<(signed char value) noexcept;
    TLogStream& operator<<(unsigned char value) noexcept;
    TLogStream& operator<<(int value) noexcept;
    TLogStream& operator<<(unsigned value) noexcept;
    TLogStream& operator<<(long value) noexcept;
    TLogStream& operator<<(unsigned long value) noexcept;
    TLogStream& operator<<(long long value) noexcept;
    TLogStream& operator<<(unsigned long long value) noexcept;
    TLogStream& operator<<(double value) noexcept;
    TLogStream& operator<<(const void* pointer) noexcept;
    TLogStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) noexcept;

private:
    std::ostringstream* stream_;            // not owned when reused; null when none
    std::unique_ptr<std::ostringstream> own_;
    bool reused_;

    TLogStream(const TLogStream&) = delete;
    TLogStream& operator=(TLogStream&&) = delete;
    TLogStream& operator=(const TLogStream&) = delete;
};

}  // namespace qel

#endif  // QEL_UTILS_TLOGSTREAM_H_
