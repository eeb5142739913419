#include "ChangesCommand.h"

#include <map>
#include <memory>

#include "ChangeWriter.h"
#include "DirListingChanges.h"
#include "FileCheckChanges.h"
#include "MountLinesChanges.h"
#include "ProcessListChanges.h"
#include "ScanTextChanges.h"
#include "StatTextChanges.h"
#include "TerminalText.h"
#include "TextSeries.h"

namespace qelreport {

namespace {

// One task's text of one cycle, read as its kind.
struct ReadText {
    std::string type;
    std::string hash;
    int64_t row = 0;
    std::optional<std::string> cutAt;
    ProcessList processes;
    DirListing listing;
    std::vector<std::string> mounts;
    ScanFindings findings;
    StatText stat;
    std::vector<FileCheck> checks;
};

bool isKnown(const std::string& type) {
    return type == "list_proc" || type == "list_root_proc" || type == "list_dir" ||
           type == "list_mounts" || type == "scan" || type == "stat" || type == "check_file";
}

// Reads `text` as a text of `read.type`; false with a reason naming what it
// is not.
bool readAs(const std::string& text, ReadText& read, std::string& error) {
    std::string reason;
    bool ok = false;
    const std::string& type = read.type;
    if (type == "list_proc" || type == "list_root_proc") {
        ok = ProcessListChanges::parse(text, read.processes, reason);
        error = "not a process list: ";
    } else if (type == "list_dir") {
        ok = DirListingChanges::parse(text, read.listing, reason);
        error = "not a directory listing: ";
    } else if (type == "list_mounts") {
        ok = MountLinesChanges::parse(text, read.mounts, reason);
        error = "not mount lines: ";
    } else if (type == "scan") {
        ok = ScanTextChanges::parse(text, read.findings, reason);
        error = "not a scan text: ";
    } else if (type == "stat") {
        ok = StatTextChanges::parse(text, read.stat, reason);
        error = "not a statistics text: ";
    }
    error += reason;
    return ok;
}

void compare(const ReadText& before, const ReadText& after, double threshold,
             std::vector<TextChange>& changes) {
    const std::string& type = after.type;
    if (type == "list_proc" || type == "list_root_proc") {
        ProcessListChanges::compare(before.processes, after.processes, changes);
    } else if (type == "list_dir") {
        DirListingChanges::compare(before.listing, after.listing, before.cutAt, after.cutAt,
                                   changes);
    } else if (type == "list_mounts") {
        MountLinesChanges::compare(before.mounts, after.mounts, changes);
    } else if (type == "scan") {
        ScanTextChanges::compare(before.findings, after.findings, changes);
    } else if (type == "stat") {
        StatTextChanges::compare(before.stat, after.stat, threshold, changes);
    } else if (type == "check_file") {
        FileCheckChanges::compare(before.checks, after.checks, changes);
    }
}

std::string shortHash(const std::string& hash) {
    return qeltools::terminalText(hash.size() > 12 ? hash.substr(0, 12) + "..." : hash);
}

}  // namespace

ChangesCommand::ChangesCommand(const ChangesCommandLine& line) : line_(line) {}

int ChangesCommand::run(std::ostream& out, std::ostream& errors) {
    const std::string& database = line_.database();
    TextSeries series;
    std::string error;
    if (!series.open(database, error)) {
        errors << "qel-report: cannot read " << qeltools::terminalText(database) << ": "
               << error << '\n';
        return 1;
    }
    int status = 0;
    ChangeWriter writer(line_.json(), out);
    std::map<int64_t, std::unique_ptr<ReadText>> last;
    for (const Cycle& cycle : series.cycles()) {
        const std::string where = "qel-report: " + qeltools::terminalText(cycle.record.where());
        if (!cycle.readable) {
            errors << where << ": not a report: " << cycle.error << '\n';
            status = 1;
            continue;
        }
        const bool shown = (!line_.rows() || line_.rows()->contains(cycle.record.position)) &&
                           (!line_.cycles() || line_.cycles()->contains(
                                                   static_cast<int64_t>(cycle.number)));
        ChangeContext context;
        context.row = cycle.record.position;
        context.recorded = cycle.record.recorded;
        if (shown) {
            writer.beginCycle(context);
        }
        bool compared = false;
        for (const TaskRun& run : cycle.runs) {
            if ((line_.task() && *line_.task() != run.taskId) || !isKnown(run.type)) {
                continue;
            }
            const std::string task = where + ": task " + std::to_string(run.taskId) + " " +
                                     qeltools::terminalText(run.type) + ": ";
            std::unique_ptr<ReadText>& previous = last[run.taskId];
            if (previous && previous->type != run.type) {
                previous.reset();  // another rule set gave the id another kind
            }
            if (previous && previous->hash == run.hash && previous->cutAt == run.cutAt &&
                run.type != "check_file") {
                // The same text: nothing changed, nothing to read.  (The
                // hash of file checks names the files' contents, not the
                // service's verdicts.)
                previous->row = cycle.record.position;
                compared = true;
                continue;
            }
            std::unique_ptr<ReadText> current(new ReadText);
            current->type = run.type;
            current->hash = run.hash;
            current->row = cycle.record.position;
            current->cutAt = run.cutAt;
            if (run.type == "check_file") {
                if (!run.checksFound) {
                    errors << task << "no file checks recorded for its hash "
                           << shortHash(run.hash) << '\n';
                    continue;
                }
                current->checks = run.checks;
            } else {
                std::string text;
                if (!series.text(cycle, run.hash, text, error)) {
                    if (!error.empty()) {
                        errors << task << "cannot read its text: " << error << '\n';
                        status = 1;
                    } else {
                        errors << task << "no stored text has the hash "
                               << qeltools::terminalText(run.hash) << '\n';
                    }
                    continue;
                }
                if (!readAs(text, *current, error)) {
                    errors << task << qeltools::terminalText(error) << '\n';
                    status = 1;
                    continue;
                }
            }
            if (previous && shown) {
                std::vector<TextChange> changes;
                compare(*previous, *current, line_.thresholdPercent(), changes);
                context.against = previous->row;
                context.taskId = run.taskId;
                context.type = run.type;
                writer.write(context, changes);
                compared = true;
            }
            previous = std::move(current);
        }
        if (shown) {
            writer.endCycle(compared);
        }
    }
    return status;
}

}  // namespace qelreport
