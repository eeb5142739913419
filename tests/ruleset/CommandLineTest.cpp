// The command line of qel-ruleset.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace {

using qelruleset::CommandLine;

// The parsed form "command key builtin output file verbose help", or the error.
std::string parsed(const std::vector<std::string>& args) {
    // Both outcomes become one string, so a single table can hold accepted and refused command
    // lines. The bars keep empty fields visible: "sign|k.pem|||r.json||" is the command sign with
    // key k.pem, no built-in key, no output, the file r.json, and neither verbose nor help.
    CommandLine line;
    std::string error;
    // The getters are read only after a parse that succeeded; after a refusal the error text is
    // all that these cases compare.
    if (!line.parse(args, error)) {
        return "error: " + error;
    }
    return line.command() + "|" + line.key() + "|" + (line.builtinKey() ? "builtin" : "") + "|" +
           line.output() + "|" + line.file() + "|" + (line.verbose() ? "verbose" : "") + "|" +
           (line.help() ? "help" : "");
}

// Options may stand before or after the file, "--" ends them so that "-r.json" can be a file, and
// a lone "-" is a file too. Help lifts the need for a key and a file, but an unknown option ahead
// of it is still reported. verify takes exactly one of --key and --builtin. Each error points to
// the closest help: that of the command once it is known, else that of the tool.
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
        // The empty command line is one of the cases, so the label must not read args[0] without
        // looking first.
        EXPECT_EQ(c.parsed, parsed(c.args)) << (c.args.empty() ? "(none)" : c.args[0]);
    }
}

// The version options: sign --version, verify --delivered, --floor and
// --require-version.  --stored, which judged by the version a device stored,
// is refused with a pointer to --floor.
TEST(CommandLineTest, VersionOptions) {
    // 4294967295 is the highest 32-bit value and is taken; 4294967296 must be refused, not wrapped
    // to 0. A missing value and a negative one get the same message. Each option belongs to one
    // command: --version to sign, the others to verify. Even --stored has its special message only
    // under verify and is a plain unknown option under sign. The blank at the end of "- - - " is
    // the separator before an empty fourth field.
    const struct {
        std::vector<std::string> args;
        std::string parsed;  // "version delivered floor require", "-" for none; or the error
    } cases[] = {
        {{"sign", "--key", "k", "--version", "5", "r"}, "5 - - "},
        {{"sign", "--key", "k", "--version", "4294967295", "r"}, "4294967295 - - "},
        {{"sign", "--key", "k", "r"}, "- - - "},
        {{"verify", "--builtin", "--delivered", "12", "--floor", "9", "u"}, "- 12 9 "},
        {{"verify", "--builtin", "--floor", "0", "--require-version", "u"}, "- - 0 require"},
        {{"verify", "--builtin", "--floor", "4294967295", "u"}, "- - 4294967295 "},
        {{"sign", "--key", "k", "--version", "4294967296", "r"},
         "error: sign: --version needs a version from 0 to 4294967295 (see qel-ruleset sign "
         "--help)"},
        {{"sign", "--key", "k", "r", "--version"},
         "error: sign: --version needs a version from 0 to 4294967295 (see qel-ruleset sign "
         "--help)"},
        {{"verify", "--builtin", "--floor", "-1", "u"},
         "error: verify: --floor needs a version from 0 to 4294967295 (see qel-ruleset verify "
         "--help)"},
        {{"verify", "--builtin", "--stored", "9", "u"},
         "error: verify: --stored is gone: a device judges replays by its signed floor; give it "
         "with --floor N (see qel-ruleset verify --help)"},
        {{"sign", "--key", "k", "--floor", "1", "r"},
         "error: sign: unknown option --floor (see qel-ruleset sign --help)"},
        {{"sign", "--key", "k", "--stored", "1", "r"},
         "error: sign: unknown option --stored (see qel-ruleset sign --help)"},
        {{"verify", "--builtin", "--version", "1", "u"},
         "error: verify: unknown option --version (see qel-ruleset verify --help)"},
        {{"show", "--require-version", "db"},
         "error: show: unknown option --require-version (see qel-ruleset show --help)"},
    };
    for (const auto& c : cases) {
        CommandLine line;
        std::string error;
        // Hides the helper of the same name inside this loop; that helper prints none of the
        // version options.
        std::string parsed;
        if (line.parse(c.args, error)) {
            // The "has" flag decides, not the value, because 0 is a version one can give: "--floor
            // 0" must print "0", and a floor left out must print "-".
            auto number = [](bool has, std::uint32_t value) {
                return has ? std::to_string(value) : std::string("-");
            };
            parsed = number(line.hasVersion(), line.version()) + " " +
                     number(line.hasDelivered(), line.delivered()) + " " +
                     number(line.hasFloor(), line.floor()) + " " +
                     (line.requireVersion() ? "require" : "");
        } else {
            // The same "error: " prefix as in the helper above, so expected errors read alike in
            // both tables.
            parsed = "error: " + error;
        }
        EXPECT_EQ(c.parsed, parsed) << c.args[0];
    }
}

TEST(CommandLineTest, EveryCommandHasItsOwnHelp) {
    // An empty command name asks for the help of the tool as a whole.
    const std::string tool = CommandLine::usage("");
    for (const char* command : {"sign", "verify", "show"}) {
        const std::string text = CommandLine::usage(command);
        // Position 0 means that the text has to open with the command's own usage line. The tool's
        // help only has to mention the command somewhere, so a new command should be added to both
        // texts and to this list.
        EXPECT_EQ(0u, text.find(std::string("Usage: qel-ruleset ") + command)) << command;
        EXPECT_NE(std::string::npos, tool.find(std::string("qel-ruleset ") + command)) << command;
    }
}

}  // namespace
