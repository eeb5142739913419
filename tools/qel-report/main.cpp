// qel-report: shows the cycle reports that the inspection library sends, as
// kov-sim recorded them or as lines of text.  See CommandLine.cpp for the
// usage.
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "DatabaseInput.h"
#include "LineInput.h"
#include "ReportViewer.h"

namespace {

// Flushes the reports first, so that the message comes after them when both streams go to one
// terminal. Returns the exit status for main() to pass on.
int fail(const std::string& message) {
    std::cout.flush();
    std::fprintf(stderr, "qel-report: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    qelreport::CommandLine line;
    std::string error;
    // Status 2 is kept for a bad command line; failed input or output and refused records give 1.
    if (!line.parse(std::vector<std::string>(argv + 1, argv + argc), error)) {
        std::fprintf(stderr, "qel-report: %s\n", error.c_str());
        return 2;
    }
    if (line.help()) {
        std::fputs(qelreport::CommandLine::usage(), stdout);
        return 0;
    }
    // Input is held in memory whole, so an allocation can fail; such an exception ends in a
    // message and status 1 instead of terminating the program.
    try {
        std::vector<qelreport::InputRecord> records;
        std::string source;
        // A database name, when given, takes precedence over the file.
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
        // With JSON output nothing is printed for empty input, so programs reading it find no line
        // that is not JSON.
        if (records.empty() && !line.json()) {
            std::cout << source << ": no cycle report\n";
        }
        qelreport::ReportViewer viewer(line.json(), line.fullHashes());
        const bool all = viewer.showAll(records, std::cout, std::cerr);
        // The flush has to precede the test: buffered text may fail only when it is written out,
        // on a full disk for example.
        std::cout.flush();
        if (!std::cout) {
            return fail("cannot write to standard output");
        }
        return all ? 0 : 1;
    } catch (const std::exception& e) {
        return fail(std::string("unexpected error: ") + e.what());
    }
}
