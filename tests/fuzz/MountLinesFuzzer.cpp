// Fuzz target of the mount table readers: every input is a mount table.
//  - Each line goes through TObjectMounts::filterMountLine, which must
//    refuse empty lines and only those of /dev/sd* devices on /dtv/usb/sd*,
//    keep every other line unchanged but for the digits of "used memory=",
//    and give the same line again when run on its own output.
//  - The table is written as 1/mounts and mounts of a proc root in a scratch
//    folder.  The mounts object reading it (both tables) must hold exactly
//    the kept lines; the observer's readDrives must keep the first mount of
//    each device that is not virtual; readUsage, with statvfs replaced by a
//    stand-in, must ask for the mount points with their octal escapes
//    decoded and write one line per drive.
//  - The same text read as a mountinfo table (TMountTable::parse): every
//    mount point it keeps places itself and any path below it on a mount.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/statvfs.h>

#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "FuzzSupport.h"
#include "object/TObjectMounts.h"
#include "fs/TFileSystem.h"
#include "fs/TMountTable.h"
#include "observer/TObserver.h"

namespace {

const std::string kUsedMemory = "used memory=";

std::string g_root;
qel::TObserverPtr g_observer;

// The paths statvfs was asked for, in order.  Remote file systems are asked
// on a helper thread, hence the lock.
std::mutex g_statMutex;
std::vector<std::string> g_statPaths;

// Figures made from the path, so that each line can be foretold; paths of
// odd length fail with ENOENT.
void figuresOf(const std::string& path, struct statvfs& figures) {
    figures = {};
    const unsigned long n = path.size();
    figures.f_fsid = n * 7;
    figures.f_bsize = 4096;
    figures.f_frsize = 1024 + n;
    figures.f_blocks = n * 100;
    figures.f_bfree = n * 10;
    figures.f_bavail = n * 9;
    figures.f_files = n * 50;
    figures.f_ffree = n * 5;
    figures.f_favail = n * 4;
    figures.f_flag = (n >> 1) & 1;
}

// The observer's file system, with the stand-in's statvfs.
class FiguresFileSystem : public qel::TFileSystem {
public:
    int statvfs(const char* path, struct statvfs* figures) override;
};

int FiguresFileSystem::statvfs(const char* path, struct statvfs* figures) {
    const std::string name(path);
    {
        std::lock_guard<std::mutex> lock(g_statMutex);
        g_statPaths.push_back(name);
    }
    if (name.size() % 2 == 1) {
        errno = ENOENT;
        return -1;
    }
    figuresOf(name, *figures);
    return 0;
}

std::string expectedDriveLine(const std::string& path) {
    if (path.size() % 2 == 1) {
        return "error:" + std::to_string(ENOENT);
    }
    struct statvfs f;
    figuresOf(path, f);
    std::ostringstream line;
    line << "sid:" << static_cast<uint32_t>(f.f_fsid) << " bs:" << static_cast<uint32_t>(f.f_bsize)
         << " fbs:" << static_cast<uint32_t>(f.f_frsize) << " b:" << static_cast<uint32_t>(f.f_blocks)
         << " bf:" << static_cast<uint32_t>(f.f_bfree) << " ba:" << static_cast<uint32_t>(f.f_bavail)
         << " fn:" << static_cast<uint32_t>(f.f_files) << " ff:" << static_cast<uint32_t>(f.f_ffree)
         << " fa:" << static_cast<uint32_t>(f.f_favail) << ((f.f_flag & 1) != 0 ? " ro" : " rw");
    return line.str();
}

// The mount table's escapes: a backslash and three octal digits, the first
// 0 to 3, stand for one byte.
std::string decodeEscapes(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\\' && text.size() - i >= 4 && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out += static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                     (text[i + 3] - '0'));
            i += 4;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// The lines as std::getline gives them.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> wordsOf(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Checks one line's filtering; returns whether it is kept, with `kept`.
bool checkLine(const std::string& line, std::string& kept) {
    std::string output;
    const bool accepted = qel::TObjectMounts::filterMountLine(line, output);
    const std::vector<std::string> words = wordsOf(line);
    const bool usb = words.size() >= 2 && startsWith(words[0], "/dev/sd") &&
                     startsWith(words[1], "/dtv/usb/sd");
    if (accepted != (!line.empty() && !usb)) {
        fuzz::fail(std::string(accepted ? "kept" : "dropped") + " the mount line " +
                   fuzz::printable(line));
    }
    if (!accepted) {
        return false;
    }
    std::string expected = line;
    const size_t at = line.find(kUsedMemory);
    if (at != std::string::npos && at + kUsedMemory.size() < line.size()) {
        const size_t masked = at + kUsedMemory.size();
        size_t digits = masked + 1;
        while (digits < line.size() && isDigit(line[digits])) {
            ++digits;
        }
        expected = line.substr(0, masked) + "X" + line.substr(digits);
    }
    if (output != expected) {
        fuzz::fail("the mount line " + fuzz::printable(line) + " is kept as " +
                   fuzz::printable(output));
    }
    std::string again;
    if (!qel::TObjectMounts::filterMountLine(output, again) || again != output) {
        fuzz::fail("a kept mount line changes when filtered again: " + fuzz::printable(output));
    }
    kept = output;
    return true;
}

void checkObject(bool ns, const std::string& expected) {
    qel::TObjectMounts object(4, ns);
    qel::TErrorList errors;
    const bool read = object.readIntoBuffer(g_observer, errors);
    if (read != !expected.empty() || errors.size() != (read ? 0u : 1u)) {
        fuzz::fail("the mounts object read " + std::string(read ? "" : "no ") + "table with " +
                   std::to_string(errors.size()) + " records");
    }
    if (read && object.getData() != expected) {
        fuzz::fail("the mounts object holds " + fuzz::printable(object.getData()) +
                   " instead of " + fuzz::printable(expected));
    }
}

void checkDrives(const std::vector<std::string>& lines) {
    std::vector<std::string> points;
    std::vector<std::string> types;
    std::set<std::string> devices;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string device, point, type;
        if (!(in >> device >> point >> type) || device == "none" || device == "tmpfs" ||
            type == "sysfs" || type == "rootfs" || type == "proc" ||
            !devices.insert(device).second) {
            continue;
        }
        points.push_back(point);
        types.push_back(type);
    }
    std::vector<std::string> gotPoints;
    std::vector<std::string> gotTypes;
    qel::TErrorList errors;
    const bool read = g_observer->readDrives(gotPoints, gotTypes, 4, errors);
    if (read != !points.empty() || gotPoints != points || gotTypes != types ||
        errors.size() != (read ? 0u : 1u)) {
        fuzz::fail("readDrives kept " + std::to_string(gotPoints.size()) + " of " +
                   std::to_string(points.size()) + " drives");
    }
    if (!read) {
        return;
    }

    g_statPaths.clear();
    std::string text;
    errors.clear();
    if (!g_observer->readUsage(text, 4, errors)) {
        fuzz::fail("readUsage failed where readDrives did not");
    }
    // statvfs takes a C string: a NUL byte, written out or as \000, ends it.
    std::vector<std::string> paths;
    for (const std::string& point : points) {
        const std::string decoded = decodeEscapes(point);
        paths.push_back(decoded.substr(0, decoded.find('\0')));
    }
    std::string expected = "disk usage:\n";
    for (size_t i = 0; i < points.size(); ++i) {
        expected += points[i] + " " + types[i] + " " + expectedDriveLine(paths[i]) + "\n";
    }
    // The proc root holds no process with a readable comm.
    expected += "\nmemory usage:\n";
    if (text != expected) {
        fuzz::fail("readUsage wrote " + fuzz::printable(text) + " instead of " +
                   fuzz::printable(expected));
    }
    std::lock_guard<std::mutex> lock(g_statMutex);
    if (g_statPaths.size() != points.size()) {
        fuzz::fail("statvfs was asked " + std::to_string(g_statPaths.size()) + " times for " +
                   std::to_string(points.size()) + " drives");
    }
    for (size_t i = 0; i < points.size(); ++i) {
        if (g_statPaths[i] != paths[i]) {
            fuzz::fail("statvfs was asked for " + fuzz::printable(g_statPaths[i]) + " at " +
                       fuzz::printable(points[i]));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLog();
    g_root = fuzz::scratchDir("mounts");
    fuzz::makeDir(g_root + "/1");
    g_observer = boost::make_shared<qel::TObserver>();
    g_observer->setProcPath(g_root);
    // Never freed: probe threads may use it until the process ends.
    static FiguresFileSystem* const figures = new FiguresFileSystem();
    g_observer->setFileSystem(figures);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string table(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> lines = linesOf(table);
    std::string expected;
    std::string kept;
    for (const std::string& line : lines) {
        if (checkLine(line, kept)) {
            expected += kept + "\n";
        }
    }
    fuzz::writeFile(g_root + "/1/mounts", table);
    fuzz::writeFile(g_root + "/mounts", table);
    checkObject(true, expected);
    checkObject(false, expected);
    checkDrives(lines);
    const qel::TMountTable mounts = qel::TMountTable::parse(table);
    for (const std::string& point : mounts.mountPoints()) {
        if (mounts.mountOf(point) == nullptr || mounts.mountOf(point + "/x") == nullptr) {
            fuzz::fail("mount point not placed on its mount: " + point);
        }
    }
    return 0;
}
