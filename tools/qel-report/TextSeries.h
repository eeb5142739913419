// The series of each task's texts, cycle after cycle, as kov-sim's records
// database holds them.  One database holds one device.  Every cycle report
// (a row of kind 602 of the reports table) names, in each task fragment,
// the task ("83"), its type ("7") and the SHA-256 of the text it collected
// ("4"); the text itself is a row of the contents table, or for the
// statistics task a report of kind 8, whose SHA-256 is that hash, sent in
// that cycle or before (an unchanged text is not sent again).  A check_file
// task's "4" holds instead the text the service answered for each file
// (the file's SHA-256, empty for a file not read), joined with ":"; its
// files are the file_checks rows kov-sim recorded between the previous
// cycle report and this one, in the order of the task fragments.  The file
// is opened read-only.  Not thread-safe.
#ifndef TOOLS_QEL_REPORT_TEXTSERIES_H_
#define TOOLS_QEL_REPORT_TEXTSERIES_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileCheckChanges.h"
#include "InputRecord.h"

struct sqlite3;

namespace qelreport {

// One task's run in one cycle.
struct TaskRun {
    int64_t taskId = 0;
    std::string type;
    std::string hash;
    // The folder of the cycle's "Listing cut at " record for this task.
    std::optional<std::string> cutAt;
    // check_file: the files, when the recorded checks match the hash.
    bool checksFound = false;
    std::vector<FileCheck> checks;
};

// One cycle report and the task runs it names, in fragment order.
struct Cycle {
    InputRecord record;
    size_t number = 0;  // counted from 1, in the order of the rows
    bool readable = false;
    std::string error;  // why the report could not be decoded
    std::vector<TaskRun> runs;
};

class TextSeries {
public:
    TextSeries();
    ~TextSeries();
    TextSeries(const TextSeries&) = delete;
    TextSeries& operator=(const TextSeries&) = delete;

    // Opens the database and reads its cycle reports, the digests of its
    // texts and its file checks.  False with a one-line reason when the
    // file is missing or is no kov-sim records database.
    bool open(const std::string& path, std::string& error);

    const std::vector<Cycle>& cycles() const { return cycles_; }

    // The text whose SHA-256 is `hash` (upper- or lower-case), sent no
    // later than `cycle`'s report.  False with `error` empty when no such
    // text is stored, with a reason when the database fails.
    bool text(const Cycle& cycle, const std::string& hash, std::string& text,
              std::string& error) const;

private:
    struct StoredText {
        bool inContents;  // else the reports table
        int64_t id;
        std::string time;
    };
    struct DatabaseCloser {
        void operator()(sqlite3* db) const;
    };

    bool indexTexts(std::string& error);
    bool readChecks(std::string& error);

    std::string path_;
    std::unique_ptr<sqlite3, DatabaseCloser> db_;
    std::vector<Cycle> cycles_;
    // Upper-case SHA-256 to the texts with that digest, oldest first.
    std::map<std::string, std::vector<StoredText>> texts_;
};

}  // namespace qelreport

#endif  // TOOLS_QEL_REPORT_TEXTSERIES_H_
