// Fuzz target of the directory listing on names and link targets from the
// input: up to four entries (files, folders holding one file, FIFOs and
// links) are made in a scratch folder with names from the input (any bytes
// but "/" and NUL), the links with targets from the input; the observer
// lists the folder with depth and flags from the input, then each folder
// entry through a pattern naming it with its wildcard characters escaped.
// It stops when the listing does not parse back into what was made:
//  - a block is not its folder's "[path]" line followed by exactly one line
//    per entry, in the order the sub-folder blocks then follow;
//  - a line is not the entry's name, with line feeds, carriage returns and
//    backslashes written as \012, \015 and \134, then its inode number
//    (when asked), size, mode (8 hex digits), user, group, link count,
//    times (when asked) and the link target (when asked for a link), as
//    lstat gives them;
//  - the depth is not given back unchanged, or a record is added.
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "FuzzSupport.h"
#include "observer/TObserver.h"

namespace {

std::string g_root;
qel::TObserverPtr g_observer;

enum Kind { kFile, kFolder, kFifo, kLink };

struct Made {
    std::string name;
    Kind kind;
    std::string target;  // of a link
};

struct Options {
    int depth;
    bool resolveLinks;
    bool inode;
    bool fileTime;
};

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c == '\n'   ? "\\012"
               : c == '\r' ? "\\015"
               : c == '\\' ? "\\134"
                            : std::string(1, c);
    }
    return out;
}

// `name` as a pattern component that fnmatch matches only to `name`.
std::string literalPattern(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::vector<std::string> linesOf(const std::string& text) {
    if (text.empty() || text.back() != '\n') {
        fuzz::fail("the listing does not end with a line feed: " + fuzz::printable(text));
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

char hexDigit(unsigned value) {
    return "0123456789ABCDEF"[value & 0xF];
}

// The line that the listing must hold for an entry: `head`, then (when
// `anyNumber`) a decimal number that the listing may have read before the
// entry's access time changed, then `tail`.
struct ExpectedLine {
    std::string head;
    bool anyNumber = false;
    std::string tail;

    bool fits(const std::string& line) const {
        if (!anyNumber) {
            return line == head;
        }
        if (line.compare(0, head.size(), head) != 0) {
            return false;
        }
        size_t end = head.size();
        while (end < line.size() && line[end] >= '0' && line[end] <= '9') {
            ++end;
        }
        return end > head.size() && line.compare(end, std::string::npos, tail) == 0;
    }

    std::string text() const { return head + (anyNumber ? "<atime>" + tail : std::string()); }
};

ExpectedLine entryLine(const std::string& path, const Made& made, const Options& options) {
    const struct stat status = fuzz::linkStatus(path);
    ExpectedLine line;
    std::string& out = line.head;
    if (options.inode) {
        out += std::to_string(status.st_ino) + " ";
    }
    out += escaped(made.name) + " " + std::to_string(status.st_size) + " ";
    for (int shift = 28; shift >= 0; shift -= 4) {
        out += hexDigit(static_cast<unsigned>(status.st_mode) >> shift);
    }
    out += " " + std::to_string(status.st_uid) + " " + std::to_string(status.st_gid) + " " +
           std::to_string(status.st_nlink);
    std::string* rest = &out;
    if (options.fileTime) {
        // Listing a folder or reading a link may touch its access time after
        // the listing took it; files and FIFOs are never read.
        out += " ";
        if (S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode)) {
            line.anyNumber = true;
            rest = &line.tail;
        } else {
            out += std::to_string(status.st_atime);
        }
        *rest += " " + std::to_string(status.st_mtime) + " " + std::to_string(status.st_ctime);
    }
    if (options.resolveLinks && made.kind == kLink) {
        *rest += " -> " + escaped(made.target);
    }
    return line;
}

// Checks the block of `dir` at `lines[at]` and the blocks under it; returns
// the index after them.  `made` is null inside sub-folders, which hold one
// file "f".
size_t checkBlock(const std::vector<std::string>& lines, size_t at, const std::string& dir,
                  const std::vector<Made>* made, int level, const Options& options) {
    if (at >= lines.size() || lines[at] != "[" + escaped(dir) + "]") {
        fuzz::fail("no block of " + fuzz::printable(dir) + " at line " + std::to_string(at));
    }
    ++at;
    std::vector<Made> entries = made != nullptr ? *made : std::vector<Made>{{"f", kFile, ""}};
    std::vector<std::string> folders;
    const size_t count = entries.size();
    for (size_t n = 0; n < count; ++n, ++at) {
        if (at >= lines.size()) {
            fuzz::fail("the block of " + fuzz::printable(dir) + " lacks entries");
        }
        // Each line is that of one entry not yet seen (with the backslash
        // escaped, no two names give the same line).
        size_t match = entries.size();
        std::string wanted;
        for (size_t k = 0; k < entries.size() && match == entries.size(); ++k) {
            const ExpectedLine line = entryLine(dir + "/" + entries[k].name, entries[k], options);
            if (line.fits(lines[at])) {
                match = k;
            }
            wanted += "\n  " + fuzz::printable(line.text());
        }
        if (match == entries.size()) {
            fuzz::fail("the line " + fuzz::printable(lines[at]) + " fits no entry of" + wanted);
        }
        if (entries[match].kind == kFolder) {
            folders.push_back(dir + "/" + entries[match].name);
        }
        entries.erase(entries.begin() + static_cast<long>(match));
    }
    if (level > 0) {
        for (const std::string& folder : folders) {
            at = checkBlock(lines, at, folder, nullptr, level - 1, options);
        }
    }
    return at;
}

void checkListing(const std::string& path, const std::vector<Made>* made, int level,
                  const Options& options, const std::string& dir) {
    int depth = options.depth;
    std::string text;
    qel::TErrorList errors;
    if (!g_observer->listDir(path, depth, options.resolveLinks, options.inode, options.fileTime,
                             text, 5, errors)) {
        fuzz::fail("listing " + fuzz::printable(path) + " failed");
    }
    if (depth != options.depth || !errors.empty()) {
        fuzz::fail("listing " + fuzz::printable(path) + " changed the depth or added records");
    }
    const std::vector<std::string> lines = linesOf(text);
    const size_t end = checkBlock(lines, 0, dir, made, level, options);
    if (end != lines.size()) {
        fuzz::fail("the listing of " + fuzz::printable(path) + " has more lines from " +
                   fuzz::printable(lines[end]) + " on");
    }
}

// A file name from the input: any bytes but "/" and NUL, at most 255, and
// neither "." nor "..".
std::string entryName(FuzzedDataProvider& input) {
    std::string name = input.ConsumeRandomLengthString(300);
    name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\0'; }),
               name.end());
    if (name.size() > 255) {
        name.resize(255);
    }
    if (name.empty() || name == "." || name == "..") {
        name = "e" + name;
    }
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLog();
    g_root = fuzz::scratchDir("listing");
    // The folder is listed by its path, which must be no pattern.
    if (qel::TObserver::hasWildcard(g_root)) {
        fuzz::fail("the scratch folder " + g_root + " holds a wildcard character; set TMPDIR");
    }
    g_observer = boost::make_shared<qel::TObserver>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    fuzz::emptyDir(g_root);
    Options options;
    options.depth = input.ConsumeIntegralInRange<int>(-1, 3);
    options.resolveLinks = input.ConsumeBool();
    options.inode = input.ConsumeBool();
    options.fileTime = input.ConsumeBool();
    const size_t count = input.ConsumeIntegralInRange<size_t>(1, 4);

    std::vector<Made> made;
    std::set<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        Made entry;
        entry.kind = static_cast<Kind>(input.ConsumeIntegralInRange<int>(0, 3));
        entry.name = entryName(input);
        if (!names.insert(entry.name).second) {
            continue;
        }
        const std::string path = g_root + "/" + entry.name;
        switch (entry.kind) {
            case kFile:
                fuzz::writeFile(path, input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(0, 64)));
                break;
            case kFolder:
                fuzz::makeDir(path);
                fuzz::writeFile(path + "/f", "x");
                break;
            case kFifo:
                if (mkfifo(path.c_str(), 0600) != 0) {
                    fuzz::fail("cannot make the FIFO " + fuzz::printable(path));
                }
                break;
            case kLink: {
                std::string target = input.ConsumeRandomLengthString(400);
                target.erase(std::remove(target.begin(), target.end(), '\0'), target.end());
                entry.target = target.empty() ? "t" : target;
                fuzz::makeLink(entry.target, path);
                break;
            }
        }
        made.push_back(entry);
    }

    // The folder itself: one level per unit of depth above 1.
    checkListing(g_root, &made, options.depth - 1, options, g_root);
    // Each folder entry through a pattern that names it literally.
    Options one = options;
    one.depth = 1;
    for (const Made& entry : made) {
        if (entry.kind == kFolder) {
            checkListing(g_root + "/" + literalPattern(entry.name), nullptr, 0, one,
                         g_root + "/" + entry.name);
        }
    }
    return 0;
}
