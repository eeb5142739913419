#include "fs/TMountIds.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "fs/TMountTable.h"

namespace qel {

namespace {

// Reads a /proc file of this process whole, up to `limit` bytes; false
// when it cannot be opened or read.  These files are the kernel's own
// accounts and never wait for a file system.
bool readOwnProcFile(const std::string& path, size_t limit, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    text.clear();
    char buffer[4096];
    bool ok = true;
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

// A mount table larger than this is read no further.
const size_t kMaxMountInfoBytes = size_t(4) << 20;

}  // namespace

TMountIds TMountIds::parse(const std::string& text) {
    TMountIds ids;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw"
        char* after = nullptr;
        const long id = strtol(line.c_str(), &after, 10);
        if (after == line.c_str() || *after != ' ') {
            continue;
        }
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        const size_t typeStart = dash + 3;
        const size_t typeEnd = line.find(' ', typeStart);
        const std::string type = line.substr(
            typeStart, typeEnd == std::string::npos ? std::string::npos : typeEnd - typeStart);
        if (type.empty()) {
            continue;
        }
        ids.hangProne[static_cast<int>(id)] = TMountTable::isHangProne(type);
    }
    return ids;
}

std::shared_ptr<const TMountIds> TMountIds::read() {
    std::string text;
    if (!readOwnProcFile("/proc/self/mountinfo", kMaxMountInfoBytes, text)) {
        text.clear();
    }
    return std::make_shared<const TMountIds>(parse(text));
}

bool TMountIds::parseMountId(const std::string& text, int& id) {
    const std::string key = "mnt_id:";
    size_t at = 0;
    while ((at = text.find(key, at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n') {
            const char* value = text.c_str() + at + key.size();
            char* end = nullptr;
            const long parsed = strtol(value, &end, 10);
            if (end == value) {
                return false;
            }
            id = static_cast<int>(parsed);
            return true;
        }
        at += key.size();
    }
    return false;
}

bool TMountIds::mountIdOf(int fd, int& id) {
    std::string text;
    return readOwnProcFile("/proc/self/fdinfo/" + std::to_string(fd), 4096, text) &&
           parseMountId(text, id);
}

TMountIds::Kind TMountIds::kindOf(int id) const {
    const auto found = hangProne.find(id);
    if (found == hangProne.end()) {
        return Kind::kUnknown;
    }
    return found->second ? Kind::kHangProne : Kind::kLocal;
}

}  // namespace qel
