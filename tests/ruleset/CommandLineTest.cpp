// The command line of qel-ruleset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLine.h"

namespace {

using qelruleset::CommandLine;

// The parsed form "command key builtin output file verbose help", or the error.
std::string parsed(const std::vector<std::string>& args) {
    CommandLine line;
    std::string error;
    if (!line.parse(args, error)) {
        return "error: " + error;
    }
    return line.command() + "|" + line.key() + "|" + (line.builtinKey() ? "builtin" : "") + "|" +
           line.output() + "|" + line.file() + "|" + (line.verbose() ? "verbose" : "") + "|" +
           (line.help() ? "help" : "");
}

TEST(CommandLineTest, CommandLines) {
    const struct {
        std::vector<std::string> args;
        std::string parsed;
    } cases[] = {
        {{"sign", "--key", "k.pem", "r.json"}, "sign|k.pem|||r.json||"},
        {{"sign", "r.json", "--key", "k.pem", "-o", "out", "--verbose"},
         "sign|k.pem||out|r.json|verbose|"},
        {{"sign", "--output", "out", "--key", "k.pem", "--", "-r.json"}, "sign|k.pem||out|-r.json||"},
        {{"verify", "--key", "p.pem", "u"}, "verify|p.pem|||u||"},
        {{"verify", "--builtin", "u"}, "verify||builtin||u||"},
        {{"show", "db"}, "show||||db||"},
        {{"show", "-"}, "show||||-||"},
        {{"--help"}, "||||||help"},
        {{"help"}, "||||||help"},
        {{"sign", "--help"}, "sign||||||help"},
        {{"verify", "--bogus", "--help"}, "error: verify: unknown option --bogus (see qel-ruleset "
                                          "verify --help)"},
        {{}, "error: no command (see qel-ruleset --help)"},
        {{"bogus"}, "error: unknown command bogus (see qel-ruleset --help)"},
        {{"sign", "r.json"}, "error: sign: --key PRIVATE.pem is required (see qel-ruleset sign "
                             "--help)"},
        {{"sign", "--key"}, "error: sign: --key needs a file (see qel-ruleset sign --help)"},
        {{"sign", "--key", "k", "r.json", "-o"}, "error: sign: -o needs a file (see qel-ruleset "
                                                 "sign --help)"},
        {{"sign", "--key", "k"}, "error: sign: no file given (see qel-ruleset sign --help)"},
        {{"sign", "--key", "k", "a", "b"}, "error: sign: more than one file given (see "
                                           "qel-ruleset sign --help)"},
        {{"verify", "u"}, "error: verify: give either --key PUBLIC.pem or --builtin (see "
                          "qel-ruleset verify --help)"},
        {{"verify", "--builtin", "--key", "p", "u"}, "error: verify: give either --key "
                                                     "PUBLIC.pem or --builtin (see qel-ruleset "
                                                     "verify --help)"},
        {{"verify", "--key", "p", "-o", "x", "u"}, "error: verify: unknown option -o (see "
                                                   "qel-ruleset verify --help)"},
        {{"show", "--key", "p", "db"}, "error: show: unknown option --key (see qel-ruleset show "
                                       "--help)"},
        {{"show", "--builtin", "db"}, "error: show: unknown option --builtin (see qel-ruleset "
                                      "show --help)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.parsed, parsed(c.args)) << (c.args.empty() ? "(none)" : c.args[0]);
    }
}

TEST(CommandLineTest, EveryCommandHasItsOwnHelp) {
    const std::string tool = CommandLine::usage("");
    for (const char* command : {"sign", "verify", "show"}) {
        const std::string text = CommandLine::usage(command);
        EXPECT_EQ(0u, text.find(std::string("Usage: qel-ruleset ") + command)) << command;
        EXPECT_NE(std::string::npos, tool.find(std::string("qel-ruleset ") + command)) << command;
    }
}

}  // namespace
