#ifndef QEL_UTILS_TLOGMESSAGE_H_
#define QEL_UTILS_TLOGMESSAGE_H_

#include <cstddef>
#include <ostream>

#include "utils/TLogStream.h"

namespace qel {

// A message that is a single text: logged as it is, without a stream.  Holds
// the pointer only; the text (a literal, or a buffer of the caller's) must
// outlive the line.  A value; threads may share it.
struct TLogText {
    const char* text;

    // The message goes on: it is built in a stream, starting with `text`.
    template <typename T>
    TLogStream operator<<(const T& value) const {
        TLogStream built = start();
        built.stream() << value;
        return built;
    }
    TLogStream operator<<(const char* more) const;

private:
    TLogStream start() const;
};

// The start of every message (QEL_LOG): most lines are a lone literal, and
// keeping those apart spares each of their call sites a stream, its set-up
// and its clean-up.  Anything else first written is built in a TLogStream.
struct TLogStart {
    template <std::size_t N>
    TLogText operator<<(const char (&text)[N]) const {
        return TLogText{text};
    }
    template <typename T>
    TLogStream operator<<(const T& value) const {
        TLogStream built;
        built.stream() << value;
        return built;
    }
};

}  // namespace qel

#endif  // QEL_UTILS_TLOGMESSAGE_H_
