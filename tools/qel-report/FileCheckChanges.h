// The file checks of a check_file task, compared: what kov-sim recorded of
// each file the task had checked in a cycle (its path, the SHA-256 the
// device sent or why it could not read the file, and the verdict).  A file
// is its path.  Plain values.
#ifndef TOOLS_QEL_REPORT_FILECHECKCHANGES_H_
#define TOOLS_QEL_REPORT_FILECHECKCHANGES_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "TextChange.h"

namespace qelreport {

struct FileCheck {
    std::string path;
    std::string sha256;  // empty when the device could not read the file
    std::string error;   // why, then
    int64_t status = 0;  // -2 error, -1 not found, 0 not malicious, 1 malicious
    int64_t detail = 0;  // of a malicious verdict
};

class FileCheckChanges {
public:
    // Appends the files added, those removed, then those whose verdict
    // changed and those whose hash changed.
    static void compare(const std::vector<FileCheck>& before, const std::vector<FileCheck>& after,
                        std::vector<TextChange>& changes);

    // "malicious (detail 42)", "not malicious", "not found", "error",
    // "status N".
    static std::string verdict(const FileCheck& check);
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_FILECHECKCHANGES_H_
