// The command line of qel-report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"

namespace {

using qelreport::CommandLine;

// "database|file|json|full|help", or the error.
std::string parsed(const std::vector<std::string>& args) {
    // A refused line returns just its error, so those cases say nothing about what the other
    // fields hold.
    CommandLine line;
    std::string error;
    if (!line.parse(args, error)) {
        return "error: " + error;
    }
    return line.database() + "|" + line.file() + "|" + (line.json() ? "json" : "") + "|" +
           (line.fullHashes() ? "full" : "") + "|" + (line.help() ? "help" : "");
}

// No argument and a lone "-" both give the file "-", while --db or help leaves the file empty.
// After "--" a word is a file even when it looks like an option, so "--" "--db" gives the file
// "--db". Help ends the checking: "-h" "--bogus" is no error, yet a --json given before it is
// kept.
TEST(ReportCommandLineTest, CommandLines) {
    const struct {
        std::vector<std::string> args;
        std::string parsed;
    } cases[] = {
        {{}, "|-|||"},
        {{"-"}, "|-|||"},
        {{"reports.txt"}, "|reports.txt|||"},
        {{"--json", "reports.txt", "--full"}, "|reports.txt|json|full|"},
        {{"--db", "kov-sim.db"}, "kov-sim.db||||"},
        {{"--full", "--db", "kov-sim.db", "--json"}, "kov-sim.db||json|full|"},
        {{"--", "--db"}, "|--db|||"},
        {{"--help"}, "||||help"},
        {{"-h", "--bogus"}, "||||help"},
        {{"--json", "--help"}, "||json||help"},
        {{"--bogus"}, "error: unknown option --bogus (see qel-report --help)"},
        {{"-j"}, "error: unknown option -j (see qel-report --help)"},
        {{"--db"}, "error: --db needs a file (see qel-report --help)"},
        {{"--db", ""}, "error: --db needs a file (see qel-report --help)"},
        {{"--db", "a", "--db", "b"}, "error: --db given twice (see qel-report --help)"},
        {{"--db", "a", "b"}, "error: give either --db DATABASE or a file (see qel-report --help)"},
        {{"a", "b"}, "error: more than one file given (see qel-report --help)"},
        {{""}, "error: an empty file name (see qel-report --help)"},
    };
    for (const auto& c : cases) {
        std::string words;
        for (const std::string& arg : c.args) {
            // Brackets keep an empty argument visible in the failure text, as in "[--db][]".
            words += "[" + arg + "]";
        }
        EXPECT_EQ(c.parsed, parsed(c.args)) << words;
    }
}

TEST(ReportCommandLineTest, HelpNamesEveryOption) {
    const std::string usage = CommandLine::usage();
    EXPECT_EQ(0u, usage.find("Usage: qel-report"));
    for (const char* option : {"--db", "--json", "--full", "--help"}) {
        // The two blanks put before the name make this look for an indented entry, so an option
        // that follows a single blank in the usage line does not count.
        EXPECT_NE(std::string::npos, usage.find(std::string("  ") + option)) << option;
    }
}

}  // namespace
