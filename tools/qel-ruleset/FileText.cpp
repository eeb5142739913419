/*
 * Moves whole files between disk and strings with plain POSIX calls, and turns each failure into a
 * short reason. Reading collects into a local string and hands it over at the end, so the caller's
 * text is untouched on failure. Writing sends devices and FIFOs straight through writeAll, while
 * for a regular or new file it fills a temporary file first and then renames it.
 */
#include "FileText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qelruleset {

namespace {

// Has to run before any clean-up call, since close or unlink may change errno; the error paths
// below keep that order.
std::string lastError() {
    return std::strerror(errno);
}

}  // namespace

bool readFileText(const std::string& path, std::string& text, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = lastError();
        return false;
    }
    struct stat info;
    // Asks about the open descriptor, not the path, so the answer holds for the very file that is
    // read below.
    if (fstat(fd, &info) != 0) {
        error = lastError();
        close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = S_ISDIR(info.st_mode) ? "a directory" : "not a regular file";
        close(fd);
        return false;
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = lastError();
            close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    if (close(fd) != 0) {
        error = lastError();
        return false;
    }
    text.swap(content);
    return true;
}

namespace {

// Writes all of `text` to `fd`.  False, with `error` set, when a write fails.
bool writeAll(int fd, const std::string& text, std::string& error) {
    // write may take less than it was given: of 10 bytes it may take 4, then the next round offers
    // the 6 from offset 4. Empty text succeeds without a call.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A result of 0 does not set errno, so it gets a fixed text.
            error = n < 0 ? lastError() : "nothing written";
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool writeFileText(const std::string& path, const std::string& text, std::string& error) {
    // A device or FIFO (/dev/null, /dev/stdout) is written to as it is: a
    // file renamed over it would replace the device itself.
    struct stat existing;
    if (stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        if (S_ISDIR(existing.st_mode)) {
            error = "is a folder";
            return false;
        }
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            error = lastError();
            return false;
        }
        const bool written = writeAll(fd, text, error);
        // The descriptor is closed in either case, but an earlier write error is kept in
        // preference to one from close.
        if (close(fd) != 0 && written) {
            error = lastError();
            return false;
        }
        return written;
    }
    // Being in the same directory keeps the rename within one file system. With process 1234,
    // "out" is written as "out.tmp.1234".
    const std::string temporary = path + ".tmp." + std::to_string(getpid());
    // Created with the usual permissions (0666 less the umask), not mkstemp's 0600.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // O_EXCL makes an existing file of that name an error. It is not unlinked here, because this
    // call did not create it.
    if (fd < 0) {
        error = lastError();
        return false;
    }
    if (!writeAll(fd, text, error)) {
        close(fd);
        unlink(temporary.c_str());
        return false;
    }
    // Forces the data to disk before the rename, so that a crash does not leave the final name on
    // a file whose contents were never stored.
    if (fsync(fd) != 0) {
        error = lastError();
        close(fd);
        unlink(temporary.c_str());
        return false;
    }
    if (close(fd) != 0) {
        error = lastError();
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = lastError();
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool writeStdout(const std::string& text, std::string& error) {
    // Buffered output may fail only when it is flushed, so both results count.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        error = "cannot write to standard output: " + lastError();
        return false;
    }
    return true;
}

}  // namespace qelruleset
