/*
 * Turns mountinfo text into an immutable table and answers path and mount id lookups on it by
 * linear scan. Parsing keeps every readable mount, and for the hang-prone ones also fills a list
 * of points and a list of parent ids, which the path and child lookups scan instead. A refresh
 * publishes a new table by swapping a shared pointer under a lock and raising a counter. Pointers
 * returned by lookups point into the table, so a caller must hold its shared pointer while using
 * them.
 */
#include "fs/TMountTable.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "fs/MountPath.h"
#include "fs/ProcFile.h"

namespace qel {

// Before C++17, a static constexpr array whose address is used needs this definition outside the
// class.
constexpr char TMountTable::kOwnTable[];

namespace {

// The current table and its lock.  Never destroyed: a probe or a cycle may
// still read it while the process exits.
struct Current {
    std::mutex mutex;
    // Starts as an empty table, so current() returns a usable one even before the first refresh.
    std::shared_ptr<const TMountTable> table = std::make_shared<TMountTable>();
    std::atomic<unsigned> generation{0};
};

// A mount table larger than this is read no further.
const size_t kMostTableBytes = size_t(4) << 20;

Current& currentState() {
    static Current* const instance = new Current();
    return *instance;
}

// The blank-separated words of one line.
std::vector<std::string> wordsOf(const std::string& text, size_t begin, size_t end) {
    std::vector<std::string> words;
    size_t at = begin;
    while (at < end) {
        while (at < end && text[at] == ' ') {
            ++at;
        }
        const size_t start = at;
        while (at < end && text[at] != ' ') {
            ++at;
        }
        if (at > start) {
            words.emplace_back(text, start, at - start);
        }
    }
    return words;
}

// Whether `path` is `mountPoint` or lies under it.
bool isOnOrUnder(const std::string& path, const std::string& mountPoint) {
    // The root needs its own case: for "/data" the check below would look for a slash at index 1
    // and find 'd'.
    if (mountPoint == "/") {
        return true;
    }
    // The size test comes first to keep memcmp in bounds. The last one stops at a component:
    // "/mnt/a" holds "/mnt/a/b" but not "/mnt/ab".
    return path.size() >= mountPoint.size() &&
           memcmp(path.data(), mountPoint.data(), mountPoint.size()) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

bool TMountTable::isHangProne(const std::string& type) {
    // A constant array, not a set: nothing here may be destroyed at exit
    // while a cycle still runs.
    static constexpr const char* kTypes[] = {
        "nfs",  "nfs4",  "cifs", "smb3",    "smbfs",  "ceph",  "9p",   "glusterfs",
        "afs",  "ncpfs", "coda", "lustre",  "fuse",   "fuseblk", "autofs"};
    for (const char* hangProne : kTypes) {
        if (type == hangProne) {
            return true;
        }
    }
    // FUSE types with a subtype: "fuse.sshfs", "fuseblk.hostile".
    return type.compare(0, 5, "fuse.") == 0 || type.compare(0, 8, "fuseblk.") == 0;
}

TMountTable TMountTable::parse(const std::string& text) {
    TMountTable table;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        // id, parent, major:minor, root, mount point, options, optional
        // fields, "-", type, source, super options.
        const std::vector<std::string> words = wordsOf(text, begin, end);
        begin = end + 1;
        // Six fixed words come first and the optional fields vary in number, so the "-" is
        // searched for from index 6.
        size_t separator = 6;
        while (separator < words.size() && words[separator] != "-") {
            ++separator;
        }
        if (words.size() < 5 || separator + 1 >= words.size()) {
            continue;
        }
        Mount mount;
        mount.id = atoi(words[0].c_str());
        mount.parent = atoi(words[1].c_str());
        mount.point = decodeMountPath(words[4]);
        mount.mayHang = isHangProne(words[separator + 1]);
        if (mount.mayHang && separator + 3 < words.size()) {
            // The super options: "rw,user_id=1000,group_id=1000".
            const std::string& options = words[separator + 3];
            // The added comma lets user_id match as the first option too, and only as a whole
            // name. It also shifts positions by one: in "rw,user_id=1000" the match is at 3, and 3
            // + 8 = 11 is the first digit in the unshifted text.
            const size_t at = (',' + options).find(",user_id=");
            if (at != std::string::npos) {
                mount.hasUser = true;
                mount.user = static_cast<uint32_t>(strtoul(options.c_str() + at + 8, nullptr, 10));
            }
        }
        // Must precede the move below, which leaves the mount's point unspecified.
        if (mount.mayHang) {
            table.points.push_back(mount.point);
            table.hangProneParents.push_back(mount.parent);
        }
        table.mounts.push_back(std::move(mount));
    }
    return table;
}

const std::string* TMountTable::mountOf(const std::string& path) const {
    const std::string* deepest = nullptr;
    for (const std::string& point : points) {
        if (isOnOrUnder(path, point) && (deepest == nullptr || point.size() > deepest->size())) {
            deepest = &point;
        }
    }
    return deepest;
}

bool TMountTable::holdsMountBelow(const std::string& path) const {
    for (const std::string& point : points) {
        // The longer size makes this strict: a mount at `path` itself does not count.
        if (point.size() > path.size() && isOnOrUnder(point, path)) {
            return true;
        }
    }
    return false;
}

const TMountTable::Mount* TMountTable::mountById(int id) const {
    for (const Mount& mount : mounts) {
        if (mount.id == id) {
            return &mount;
        }
    }
    return nullptr;
}

bool TMountTable::holdsHangProneChild(int id) const {
    for (int parent : hangProneParents) {
        if (parent == id) {
            return true;
        }
    }
    return false;
}

// Where mounts are stacked on one point, the first in table order that names a user wins; `user`
// is left untouched on false.
bool TMountTable::userOf(const std::string& point, uint32_t& user) const {
    for (const Mount& mount : mounts) {
        if (mount.mayHang && mount.hasUser && mount.point == point) {
            user = mount.user;
            return true;
        }
    }
    return false;
}

bool TMountTable::refresh(TFileSystem& fs) {
    std::string text;
    const bool read = readProcFileText(fs, kOwnTable, kMostTableBytes, text);
    if (text.size() >= kMostTableBytes) {
        // Cut: its last line may be a part of one.
        const size_t end = text.rfind('\n');
        text.erase(end == std::string::npos ? 0 : end + 1);
    }
    Current& c = currentState();
    // Parsed before the lock is taken, so readers wait only for the pointer swap.
    auto fresh = std::make_shared<const TMountTable>(parse(text));
    std::lock_guard<std::mutex> lock(c.mutex);
    c.table = fresh;
    // Raised after the swap, even when the read failed: whoever sees the new number gets this
    // table or a later one from current().
    c.generation.fetch_add(1, std::memory_order_release);
    return read;
}

std::shared_ptr<const TMountTable> TMountTable::current() {
    Current& c = currentState();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.table;
}

// Read this before current(): a replacement in between then costs only a needless reload, while
// the other order could miss it.
unsigned TMountTable::generation() {
    return currentState().generation.load(std::memory_order_acquire);
}

}  // namespace qel
