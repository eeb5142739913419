/*
 * Turns mountinfo text into a map from mount id to whether its file system type is hang-prone, and
 * finds a descriptor's mount id in its fdinfo text. The two halves meet in the id: mountIdOf gives
 * it and kindOf looks it up in a table built earlier by read or parse.
 */
#include "fs/TMountIds.h"

#include <stdlib.h>

#include "fs/ProcFile.h"
#include "fs/TMountTable.h"

namespace qel {

namespace {

// A mount table larger than this is read no further.
const size_t kMaxMountInfoBytes = size_t(4) << 20;

}  // namespace

TMountIds TMountIds::parse(const std::string& text) {
    TMountIds ids;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // A last line without a newline ends at the text's size, so start then passes it and
            // the loop stops.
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
        // The optional fields before the dash vary in number, so the type is found from this
        // separator, not by counting. In the sample line it gives "ext3".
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

std::shared_ptr<const TMountIds> TMountIds::read(TFileSystem& fs) {
    std::string text;
    // The result is not checked: an empty text parses to an empty table, where every id is
    // kUnknown.
    readProcFileText(fs, TMountTable::kOwnTable, kMaxMountInfoBytes, text);
    return std::make_shared<const TMountIds>(parse(text));
}

bool TMountIds::parseMountId(const std::string& text, int& id) {
    static const char kKey[] = "mnt_id:";
    const size_t keySize = sizeof(kKey) - 1;
    size_t at = 0;
    while ((at = text.find(kKey, at)) != std::string::npos) {
        // The key counts only at the start of a line; a match inside a longer word is passed over.
        if (at == 0 || text[at - 1] == '\n') {
            const char* value = text.c_str() + at + keySize;
            char* end = nullptr;
            const long parsed = strtol(value, &end, 10);
            if (end == value) {
                return false;
            }
            id = static_cast<int>(parsed);
            return true;
        }
        at += keySize;
    }
    return false;
}

bool TMountIds::mountIdOf(TFileSystem& fs, int fd, int& id) {
    std::string text;
    return readProcFileText(fs, ("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), 4096, text) &&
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
