// Statistics texts of the stat task (sent as reports of kind 8), read and
// compared:
//   disk usage:
//   MOUNTPOINT TYPE sid:N bs:N fbs:N b:N bf:N ba:N fn:N ff:N fa:N rw|ro
//   MOUNTPOINT TYPE error:N            (statvfs failed)
//   <empty line>
//   memory usage:
//   PID COMM SIZE RESIDENT SHARED TEXT LIB DATA DIRTY   (pages, /proc/PID/statm)
// The memory part is missing when it could not be read.  Mount points carry
// the mount table's escapes, process names the library's (\012, \015,
// \134).  Only moves beyond a threshold count, so that a text that changes
// at every cycle (free blocks, resident pages) shows what matters.  Plain
// values.
#ifndef TOOLS_QEL_REPORT_STATTEXTCHANGES_H_
#define TOOLS_QEL_REPORT_STATTEXTCHANGES_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "TextChange.h"

namespace qelreport {

struct StatText {
    struct FileSystem {
        std::string mountPoint;  // decoded
        std::string type;
        bool failed = false;     // "error:N"
        std::string error;       // N
        uint64_t blocks = 0, freeBlocks = 0;
        bool readOnly = false;
    };
    struct Memory {
        std::string pid;
        std::string name;  // decoded
        uint64_t resident = 0;
    };
    std::vector<FileSystem> fileSystems;
    bool hasMemory = false;
    std::vector<Memory> memory;
};

class StatTextChanges {
public:
    // False with a reason naming the line (from 1) when the text does not
    // start with "disk usage:", a line is not of its part, or something
    // follows the disk part other than an empty line and "memory usage:".
    static bool parse(const std::string& text, StatText& stat, std::string& error);

    // Appends the file systems added and removed, then those whose free
    // blocks moved by more than `thresholdPercent` of their blocks, whose
    // read-only flag changed or that failed or recovered; then the
    // processes added and removed in the memory part and those whose
    // resident pages moved by more than `thresholdPercent` of what they
    // were.  Memory is compared only when both texts hold a memory part.
    static void compare(const StatText& before, const StatText& after, double thresholdPercent,
                        std::vector<TextChange>& changes);
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_STATTEXTCHANGES_H_
