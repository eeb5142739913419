#include "utils/TProcFileReader.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fs/LinkTarget.h"
#include "fs/TFileSystem.h"
#include "utils/QelLog.h"
#include "utils/ReadOutcome.h"

namespace qel {

namespace {

// Proc files give their text in one read as far as the caller's buffer
// allows, except that older kernels hand out cmdline one page per read.  A
// read shorter than asked and shorter than the smallest page is therefore
// the end; any other read is followed by one more.
constexpr size_t kSmallestPage = 4096;
constexpr size_t kFirstBlock = 4096;

}  // namespace

TProcFileReader::TProcFileReader() : TProcFileReader(TFileSystem::system()) {}

TProcFileReader::TProcFileReader(TFileSystem& fs)
    : fs(fs), dirFd(-1), dirFailed(false), buffer(kFirstBlock), length(0) {}

TProcFileReader::~TProcFileReader() {
    closeDir();
}

bool TProcFileReader::openDir(const std::string& dir) {
    closeDir();
    dirPath = dir;
    dirFd = fs.openAt(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dirFailed = dirFd < 0;
    return !dirFailed;
}

void TProcFileReader::closeDir() {
    if (dirFd >= 0) {
        fs.close(dirFd);
    }
    dirFd = -1;
    dirFailed = false;
    dirPath.clear();
}

bool TProcFileReader::dirGone() const {
    if (dirPath.empty()) {
        return false;
    }
    TFileStatus now;
    if (fs.status(AT_FDCWD, dirPath.c_str(), 0, now) != 0) {
        // Anything but a folder gone may be passing and proves nothing.
        return outcomeOfError(errno) == ReadOutcome::kGone;
    }
    TFileStatus opened;
    if (dirFd < 0 || fs.status(dirFd, "", AT_EMPTY_PATH, opened) != 0) {
        return false;
    }
    return now.device != opened.device || now.inode != opened.inode;
}

int TProcFileReader::openAt(const char* name, int flags) const {
    if (dirFailed) {
        return -1;
    }
    return fs.openAt(dirFd >= 0 ? dirFd : AT_FDCWD, name, flags);
}

TProcFileReader::Result TProcFileReader::read(const char* name, size_t limit) {
    length = 0;
    const int fd = openAt(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return kNotOpened;
    }
    Result result = kRead;
    for (;;) {
        if (length >= limit) {
            break;
        }
        if (length == buffer.size()) {
            buffer.resize(std::min(buffer.size() * 2, limit));
        }
        const size_t asked = std::min(buffer.size(), limit) - length;
        const ssize_t got = fs.read(fd, buffer.data() + length, asked);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            length = 0;
            result = kReadFailed;
            break;
        }
        if (got == 0) {
            break;
        }
        length += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < std::min(asked, kSmallestPage)) {
            break;
        }
    }
    fs.close(fd);
    return result;
}

bool TProcFileReader::readText(const char* name, const std::string& path, std::string& text,
                               size_t cap, bool* cut) {
    text.clear();
    if (cut != nullptr) {
        *cut = false;
    }
    // One byte past the cap tells a file that holds more from one that
    // ends there.
    const Result result = read(name, cap == SIZE_MAX ? cap : cap + 1);
    if (result == kReadFailed) {
        QEL_WARN("Cannot read " << path);
        return false;
    }
    if (result == kNotOpened || length == 0) {
        QEL_DEBUG("No bytes read from " << path);
        return true;
    }
    if (length > cap) {
        length = cap;
        if (cut != nullptr) {
            *cut = true;
        }
    }
    procText(text);
    return true;
}

void TProcFileReader::procText(std::string& text) const {
    text.assign(buffer.data(), length);
    toProcText(text);
}

bool TProcFileReader::readLink(const char* name, std::string& target) {
    length = 0;
    if (dirFailed) {
        return false;
    }
    const int at = dirFd >= 0 ? dirFd : AT_FDCWD;
    if (!readLinkTarget(fs, at, name, PATH_MAX, link)) {
        return false;
    }
    target.assign(link);
    return true;
}

void TProcFileReader::toProcText(std::string& text) {
    std::replace(text.begin(), text.end(), '\0', ' ');
    const size_t last = text.find_last_not_of(' ');
    if (last != std::string::npos) {
        text.resize(last + 1);
    }
}

}  // namespace qel
