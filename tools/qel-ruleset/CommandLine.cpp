/*
 * Turns the words of a qel-ruleset call into fields and holds the help texts. The first word picks
 * the command; one pass over the rest stores options and collects file words, and the rules on
 * combinations are checked after the pass, so options may come in any order. Options are matched
 * together with the command, so one that belongs to another command ends as an unknown option. A
 * request for help returns success before those final checks, so a caller must look at help()
 * before it relies on the file or key. Fields are not reset by parse, so each object serves one
 * parse.
 */
#include "CommandLine.h"

#include "BodyVersion.h"

namespace qelruleset {

namespace {

// Shown when no command was chosen. It repeats the commands and the main options by hand, so a
// change to what parse accepts has to be carried over here.
const char kToolUsage[] =
    "Usage: qel-ruleset sign --key PRIVATE.pem [-o OUT] RULES.json\n"
    "       qel-ruleset verify (--key PUBLIC.pem | --builtin) [--delivered N]\n"
    "                          [--floor N] [--require-version] UPDATE\n"
    "       qel-ruleset show DATABASE\n"
    "       qel-ruleset --help | COMMAND --help\n"
    "Makes, checks and reads the rule sets of the inspection library with the\n"
    "library's own JSON reader, task factory, signature check and database\n"
    "code, so that what it accepts is what the device accepts.\n"
    "\n"
    "Commands:\n"
    "  sign     sign a rules file: its bytes, a line feed, the signature, a line feed\n"
    "  verify   say whether the library accepts a signed update text, and why not\n"
    "  show     list the tasks, version, signed floor and security level of a task\n"
    "           database\n"
    "\n"
    "sign --version N signs the rule-set version N with the body; verify\n"
    "--delivered N --floor N says whether a device whose signed floor is N takes\n"
    "it.\n"
    "Every command also takes --verbose (the library's log lines on standard\n"
    "error) and --help.\n"
    "Exit status: 0 on success (verify: accepted), 1 when refused or failed,\n"
    "2 on a usage error.\n";

// The options listed must agree with the branches of parse that test for "sign", and the range of
// N with the error text given there.
const char kSignUsage[] =
    "Usage: qel-ruleset sign --key PRIVATE.pem [--version N] [-o OUT] [--verbose] RULES.json\n"
    "Signs the rule set in RULES.json with an RSA-2048 private key (PKCS #1 v1.5\n"
    "over SHA-256) and writes the update text that the remote service hands to\n"
    "the device: the bytes of RULES.json unchanged, a line feed, the signature\n"
    "in upper-case hexadecimal, a line feed.\n"
    "\n"
    "With --version N the body carries its rule-set version, signed: the member\n"
    "\"version\":N is written first into the JSON object (nothing else changes;\n"
    "a body that already carries N is signed as it is, another version is\n"
    "refused).  A device then refuses the rule set when the service delivers it\n"
    "under another version, or when it stored a rule set signed with a higher\n"
    "version: a replayed old rule set is not taken.  Once it stored a signed\n"
    "version it also refuses every rule set without one.  Publish it under the\n"
    "same N.\n"
    "\n"
    "RULES.json must be one JSON object whose \"tasks\" array holds task records\n"
    "that the library's task factory accepts.  Otherwise nothing is written and\n"
    "the message names the first wrong record as tasks[N], counted from 0.  The\n"
    "signed text is checked with the key's public half before it is written.\n"
    "\n"
    "Options:\n"
    "  --key PRIVATE.pem  the unencrypted PEM private key (required)\n"
    "  --version N        sign the rule-set version N (0 to 4294967295) with it\n"
    "  -o, --output OUT   write the update text to OUT, replacing it as a whole,\n"
    "                     instead of to standard output\n"
    "  --verbose          show the library's log lines on standard error\n"
    "  --help             show this text\n"
    "Exit status: 0 when signed, 1 when refused or failed, 2 on a usage error.\n";

// The quoted beginnings of REASON are built in RulesetChecker.cpp: the signature and body ones in
// checkUpdateWith, "version: " in judgeVersion. Rewording them there makes this text wrong.
const char kVerifyUsage[] =
    "Usage: qel-ruleset verify (--key PUBLIC.pem | --builtin) [--delivered N]\n"
    "                          [--floor N] [--require-version] [--verbose] UPDATE\n"
    "Says whether the library accepts the signed update text in UPDATE, as its\n"
    "update task checks it: the signature must verify over the body, and the\n"
    "body must be a task list that the task factory accepts.  Prints\n"
    "  accepted: N tasks (TYPE, ...)\n"
    "or\n"
    "  refused: REASON\n"
    "where REASON is \"no signature: ...\", \"signature invalid: ...\",\n"
    "\"body: ...\" (naming the first wrong record as tasks[N]) or \"version: ...\".\n"
    "When the body carries a signed rule-set version, a second line follows:\n"
    "  signed version: N\n"
    "(\"signed version: none\" when it carries none and a device is described).\n"
    "\n"
    "A device refuses a signed version that differs from the version the service\n"
    "delivers the update under, or is lower than its signed floor (the highest\n"
    "signed version it stored; qel-ruleset show prints it).  A device whose\n"
    "floor is above 0 refuses a body without a signed version; so does a library\n"
    "built with QEL_REQUIRE_SIGNED_VERSION=ON, whatever its floor.  Describe the\n"
    "device with --delivered and --floor to hear whether it takes the update.\n"
    "\n"
    "Options:\n"
    "  --key PUBLIC.pem   the RSA-2048 public key, PEM (-----BEGIN PUBLIC KEY-----)\n"
    "  --builtin          the key compiled into this build of the library\n"
    "  --delivered N      the version the service delivers it under (default: the\n"
    "                     signed version)\n"
    "  --floor N          the signed floor the device holds (default 0)\n"
    "  --require-version  judge as a library built with QEL_REQUIRE_SIGNED_VERSION=ON\n"
    "                     (the default is this build's setting)\n"
    "  --verbose          show the library's log lines on standard error\n"
    "  --help             show this text\n"
    "Exit status: 0 when accepted, 1 when refused or a file cannot be read,\n"
    "2 on a usage error.\n";

// Backslashes are doubled for the C++ literal: the reader sees \n, \r and \t as two characters
// each, and the four backslashes below as two.
const char kShowUsage[] =
    "Usage: qel-ruleset show [--verbose] DATABASE\n"
    "Prints what the library reads from a task database file (.qeldfl6020):\n"
    "  version N            the rule-set version\n"
    "  signed-floor N       the highest signed version of a rule set stored (0:\n"
    "                       none); \"signed-floor unreadable\" when its row is no\n"
    "                       number, and the library then reads no task from the file\n"
    "  security-level N     the library-wide security level\n"
    "  row ROWID task ID TEXT   a stored record (ROWID: its row in the\n"
    "                       database) that becomes the task with id ID\n"
    "  row ROWID skipped TEXT   a stored record that the library cannot make\n"
    "                       a task of\n"
    "with the records in the order the library reads them.  Line feeds,\n"
    "carriage returns, tabs and backslashes of TEXT are written as \\n, \\r, \\t\n"
    "and \\\\, other control bytes and bytes of no well-formed UTF-8 sequence as\n"
    "\\xHH.  The file is only read: it is never created or changed.\n"
    "\n"
    "Options:\n"
    "  --verbose          show the library's log lines on standard error\n"
    "  --help             show this text\n"
    "Exit status: 0 when the library reads at least one task, 1 when the file is\n"
    "missing, is no task database or yields no task, 2 on a usage error.\n";

}  // namespace

// The strings start empty, and empty has a meaning for each: no command, no key given, standard
// output, no file. The numbers need the separate has flags because 0 is a valid version: `--floor
// 0` and no --floor both leave floor_ at 0, and only hasFloor_ tells them apart.
CommandLine::CommandLine()
    : help_(false),
      verbose_(false),
      builtinKey_(false),
      hasVersion_(false),
      version_(0),
      hasDelivered_(false),
      delivered_(0),
      hasFloor_(false),
      floor_(0),
      requireVersion_(false) {}

// A name that is none of the three commands, the empty one included, gets the tool's text, so the
// result is never null. The texts are static and need no freeing.
const char* CommandLine::usage(const std::string& command) {
    if (command == "sign") return kSignUsage;
    if (command == "verify") return kVerifyUsage;
    if (command == "show") return kShowUsage;
    return kToolUsage;
}

// Stops at the first error, and fields set before it keep their values, so they mean nothing after
// a false return. As an example, `verify --builtin --floor 7 u.txt` sets builtinKey_, hasFloor_,
// floor_ to 7 and file_ to u.txt.
bool CommandLine::parse(const std::vector<std::string>& args, std::string& error) {
    if (args.empty()) {
        error = "no command (see qel-ruleset --help)";
        return false;
    }
    const std::string& first = args[0];
    // command_ stays empty here, which makes usage(command()) give the tool's text. Words after
    // the help word are not looked at.
    if (first == "--help" || first == "-h" || first == "help") {
        help_ = true;
        return true;
    }
    // The command has to come first: in `--verbose sign` the option itself is reported as an
    // unknown command.
    if (first != "sign" && first != "verify" && first != "show") {
        error = "unknown command " + first + " (see qel-ruleset --help)";
        return false;
    }
    // Stored before the options are read, so that `sign --help` leaves "sign" behind to choose the
    // help text.
    command_ = first;
    const std::string see = " (see qel-ruleset " + command_ + " --help)";
    std::vector<std::string> files;
    bool optionsEnd = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The test for an empty word must precede arg[0]. A lone "-" counts as a file word, and
        // after "--" so does everything, which lets a file named -rules.json be given.
        if (optionsEnd || arg.empty() || arg[0] != '-' || arg == "-") {
            files.push_back(arg);
            continue;
        }
        const bool takesKey = command_ == "sign" || command_ == "verify";
        if (arg == "--") {
            optionsEnd = true;
        } else if (arg == "--help" || arg == "-h") {
            // Help wins over whatever follows it, but not over an earlier error: `sign --help
            // --bogus` succeeds, `sign --bogus --help` fails.
            help_ = true;
            return true;
        } else if (arg == "--verbose") {
            verbose_ = true;
        } else if (arg == "--key" && takesKey) {
            if (i + 1 >= args.size()) {
                error = command_ + ": --key needs a file" + see;
                return false;
            }
            // The next word is the value whatever it looks like, even with a leading dash, and the
            // increment keeps it from being read again as a file. When the option is repeated, the
            // last value stays.
            key_ = args[++i];
        } else if (arg == "--builtin" && command_ == "verify") {
            builtinKey_ = true;
        } else if (arg == "--stored" && command_ == "verify") {
            // Has a branch of its own so that the message can point to --floor; otherwise the word
            // would be reported as an unknown option.
            error = "verify: --stored is gone: a device judges replays by its signed floor; "
                    "give it with --floor N" + see;
            return false;
        } else if ((arg == "--version" && command_ == "sign") ||
                   ((arg == "--delivered" || arg == "--floor") && command_ == "verify")) {
            std::uint32_t number = 0;
            // The size test comes first, because args[i + 1] does not exist when the option is the
            // last word. One branch serves all three options, since they share the range:
            // 4294967295 passes, 4294967296 does not fit.
            if (i + 1 >= args.size() || !BodyVersion::parseNumber(args[i + 1], number)) {
                error = command_ + ": " + arg + " needs a version from 0 to 4294967295" + see;
                return false;
            }
            ++i;
            if (arg == "--version") {
                hasVersion_ = true;
                version_ = number;
            } else if (arg == "--delivered") {
                hasDelivered_ = true;
                delivered_ = number;
            } else {
                // Only --floor is left here, as the condition of the branch admits no fourth
                // option.
                hasFloor_ = true;
                floor_ = number;
            }
        } else if (arg == "--require-version" && command_ == "verify") {
            // Can only tighten the judgement: when the option is absent, judgeVersion falls back
            // to the default policy of the linked library, which may itself require a version.
            requireVersion_ = true;
        } else if ((arg == "-o" || arg == "--output") && command_ == "sign") {
            if (i + 1 >= args.size()) {
                error = command_ + ": " + arg + " needs a file" + see;
                return false;
            }
            output_ = args[++i];
        } else {
            // Reached as well by options that exist for another command, such as `show --builtin`,
            // and by joined forms such as `--key=FILE`, since whole words are compared.
            error = command_ + ": unknown option " + arg + see;
            return false;
        }
    }
    // Every command takes exactly one file, so the count is checked once here rather than per
    // command.
    if (files.size() != 1) {
        error = command_ + (files.empty() ? ": no file given" : ": more than one file given") + see;
        return false;
    }
    file_ = files[0];
    // An empty word after --key counts as no key, because only the stored text is tested.
    if (command_ == "sign" && key_.empty()) {
        error = "sign: --key PRIVATE.pem is required" + see;
        return false;
    }
    // True when both or neither were given. With neither, key_.empty() and !builtinKey_ are both
    // true; with both, they are both false. With exactly one they differ, and parsing succeeds.
    if (command_ == "verify" && key_.empty() == !builtinKey_) {
        error = "verify: give either --key PUBLIC.pem or --builtin" + see;
        return false;
    }
    return true;
}

}  // namespace qelruleset
