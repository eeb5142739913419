// qel-report: shows the cycle reports that the inspection library sends, as
// kov-sim recorded them or as lines of text, and what changed from cycle
// to cycle ("qel-report changes").  See CommandLine.cpp and
// ChangesCommandLine.cpp for the usage.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "ChangesCommand.h"
#include "ChangesCommandLine.h"
#include "CommandLine.h"
#include "DatabaseInput.h"
#include "LineInput.h"
#include "ReportViewer.h"

namespace {

// Flushes standard output first, so that report text already written comes out before the message
// when both streams end at the same terminal or file. Returns the exit status 1, so that a caller
// can write `return fail(...)`.
int fail(const std::string& message) {
    std::cout.flush();
    std::fprintf(stderr, "qel-report: %s\n", message.c_str());
    return 1;
}

// `args` are the words after "changes". The status is 2 for a usage error, 1 for a failed write or
// an exception, and otherwise whatever the command's run returns.
int changes(const std::vector<std::string>& args) {
    qelreport::ChangesCommandLine line;
    std::string error;
    if (!line.parse(args, error)) {
        std::fprintf(stderr, "qel-report: %s\n", error.c_str());
        return 2;
    }
    if (line.help()) {
        std::fputs(qelreport::ChangesCommandLine::usage(), stdout);
        return 0;
    }
    try {
        qelreport::ChangesCommand command(line);
        const int status = command.run(std::cout, std::cerr);
        std::cout.flush();
        // Buffered output may fail only when it is flushed, for instance on a full disk, so the
        // stream is tested after the flush. A failed write replaces the command's own status.
        if (!std::cout) {
            return fail("cannot write to standard output");
        }
        return status;
    } catch (const std::exception& e) {
        return fail(std::string("unexpected error: ") + e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // "changes" is a command word; a file of that name is given as ./changes.
    if (argc > 1 && std::string(argv[1]) == "changes") {
        // Skips the program name and the command word; with `changes` alone the range is empty and
        // the parser gets no words.
        return changes(std::vector<std::string>(argv + 2, argv + argc));
    }
    qelreport::CommandLine line;
    std::string error;
    if (!line.parse(std::vector<std::string>(argv + 1, argv + argc), error)) {
        std::fprintf(stderr, "qel-report: %s\n", error.c_str());
        return 2;
    }
    if (line.help()) {
        std::fputs(qelreport::CommandLine::usage(), stdout);
        return 0;
    }
    try {
        std::vector<qelreport::InputRecord> records;
        std::string source;
        // A database name takes precedence; the file is consulted only when that name is empty.
        // Both ways fill `records` and set `source`, which the messages name.
        if (!line.database().empty()) {
            source = line.database();
            if (!qelreport::DatabaseInput::read(source, records, error)) {
                return fail("cannot read " + source + ": " + error);
            }
        } else {
            source = qelreport::LineInput::sourceName(line.file());
            std::string text;
            if (!qelreport::LineInput::read(line.file(), text, error)) {
                return fail("cannot read " + source + ": " + error);
            }
            records = qelreport::LineInput::split(source, text);
        }
        // An input without reports is no failure here. The remark is left out under JSON output,
        // where a line of plain text would spoil the document.
        if (records.empty() && !line.json()) {
            std::cout << source << ": no cycle report\n";
        }
        qelreport::ReportViewer viewer(line.json(), line.fullHashes());
        const bool all = viewer.showAll(records, std::cout, std::cerr);
        std::cout.flush();
        if (!std::cout) {
            return fail("cannot write to standard output");
        }
        // The viewer's verdict waits until the output is known to be written, so a write failure
        // gets its own message even when the viewer also failed.
        return all ? 0 : 1;
    } catch (const std::exception& e) {
        return fail(std::string("unexpected error: ") + e.what());
    }
}
