#ifndef QEL_UTILS_TLOGMESSAGE_H_
#define QEL_UTILS_TLOGMESSAGE_H_

#include <cstddef>

#include "utils/TLogStream.h"

namespace qel {

// A message that is a single text: logged as it is, without a stream.  Holds
// the pointer only; the text (a literal, or a buffer of the caller's) must
// outlive the line.  A value; threads may share it.
struct TLogText {
    const char* text;

    // The message goes on: it is built in a stream, starting with `text`.
    template <typename T>
    TLogStream operator<<(const T& value) const noexcept {
        TLogStream built = start();
        built << value;
        return built;
    }
    // Out of line for texts, so that each literal's length does not make
    // a copy of its own.
    TLogStream operator<<(const char* more) const noexcept;

private:
    TLogStream start() const noexcept;
};

// The start of every message (QEL_LOG): most lines are a lone literal, and
// keeping those apart spares each of their call sites a stream, its set-up
// and its clean-up.  Anything else first written is built in a TLogStream.
struct TLogStart {
    template <std::size_t N>
    TLogText operator<<(const char (&text)[N]) const noexcept {
        return TLogText{text};
    }
    template <typename T>
    TLogStream operator<<(const T& value) const noexcept {
        TLogStream built;
        built << value;
        return built;
    }
};

}  // namespace qel

#endif  // QEL_UTILS_TLOGMESSAGE_H_
