/*
 * Reads a file or standard input whole into memory, then cuts that text into records, one for each
 * line that is not blank. The steps are separate: read() does the I/O and can fail, while split()
 * works on a string alone and cannot report an error. sourceName() gives the name to hand to
 * split(). No state is kept between calls.
 */
#include "LineInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qelreport {

namespace {

bool blank(const std::string& line) {
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

bool readDescriptor(int fd, std::string& text, std::string& error) {
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal may interrupt the read before a byte arrives; trying again keeps that from
        // counting as a failure.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    // The caller's string is replaced only once end of file is reached, so a failed read leaves it
    // as it was.
    text.swap(content);
    return true;
}

}  // namespace

std::vector<InputRecord> LineInput::split(const std::string& source, const std::string& text) {
    std::vector<InputRecord> records;
    int64_t number = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        ++number;
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The number has already advanced, so "a\n\nb" gives records at positions 1 and 3.
        if (!blank(line)) {
            InputRecord record;
            record.source = source;
            record.position = number;
            record.text.swap(line);
            records.push_back(record);
        }
        start = end + 1;
    }
    return records;
}

std::string LineInput::sourceName(const std::string& path) {
    return path == "-" ? "<stdin>" : path;
}

bool LineInput::read(const std::string& path, std::string& text, std::string& error) {
    if (path == "-") {
        return readDescriptor(STDIN_FILENO, text, error);
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        // The reason is taken before close(), which may change errno.
        error = std::strerror(errno);
        close(fd);
        return false;
    }
    // Opening a directory read-only succeeds, so it has to be told apart here.
    if (S_ISDIR(info.st_mode)) {
        error = "a directory";
        close(fd);
        return false;
    }
    const bool ok = readDescriptor(fd, text, error);
    close(fd);
    return ok;
}

}  // namespace qelreport
