// qel-ruleset: signs, checks and reads the rule sets of the inspection
// library, with the library's own code, for the service team and for
// integrators.  See CommandLine.cpp for the usage.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "BodyVersion.h"
#include "CommandLine.h"
#include "FileText.h"
#include "LogTap.h"
#include "RulesetChecker.h"
#include "RulesetSigner.h"
#include "TaskDatabaseReport.h"

namespace {

using qelruleset::CommandLine;
using qelruleset::RulesetChecker;

// Always returns 1, so a caller can report and leave with one statement, "return fail(...)". A
// refused rule set ends with that status too; a wrong command line gives 2 in main.
int fail(const std::string& message) {
    std::fprintf(stderr, "qel-ruleset: %s\n", message.c_str());
    return 1;
}

// The separator goes in front of a word once the text holds something, so "a" and "b" give "a, b"
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : ", ") + word;
    }
    return text;
}

std::string taskCount(size_t count) {
    return std::to_string(count) + (count == 1 ? " task" : " tasks");
}

// Output is the last step: the key, the body and the finished text must all pass first, so a
// refusal leaves an existing output file as it was.
int sign(const CommandLine& line, qelruleset::LogTap& log) {
    std::string body;
    std::string keyPem;
    std::string error;
    if (!qelruleset::readFileText(line.file(), body, error)) {
        return fail("cannot read " + line.file() + ": " + error);
    }
    if (!qelruleset::readFileText(line.key(), keyPem, error)) {
        return fail("cannot read " + line.key() + ": " + error);
    }
    qelruleset::RulesetSigner signer;
    if (!signer.loadPrivateKey(keyPem, error)) {
        return fail(line.key() + ": " + error);
    }
    RulesetChecker checker(log);
    if (line.hasVersion()) {
        // Checked as a rule set first, so that a wrong body is named as such.
        const RulesetChecker::Result plain = checker.checkBody(body, true);
        std::string versioned;
        // A refused body skips the version step and stays unchanged, so the check below refuses it
        // again and reports the reason.
        if (plain.accepted &&
            !qelruleset::BodyVersion::withVersion(body, line.version(), versioned, error)) {
            return fail(line.file() + ": cannot sign version " + std::to_string(line.version()) +
                        ": " + error);
        }
        if (plain.accepted) {
            body.swap(versioned);
        }
    }
    // Checks the bytes that will be signed, version included. The task types found here are what
    // the signed text is compared with later.
    const RulesetChecker::Result rules = checker.checkBody(body, true);
    if (!rules.accepted) {
        return fail(line.file() + ": " + rules.reason);
    }
    std::string text;
    std::string publicKey;
    if (!signer.makeUpdateText(body, text, error) || !signer.publicKeyPem(publicKey, error)) {
        return fail("cannot sign " + line.file() + ": " + error);
    }
    // The device's own check of the finished text, with the key's public
    // half: it must find this body and these tasks.
    const RulesetChecker::Result update = checker.checkUpdate(text, publicKey);
    // Both directions count. Without a version on the command line, a body that already carries
    // one does not match; with version 7 asked for, the text must read back as exactly 7.
    const bool sameVersion = update.hasVersion == line.hasVersion() &&
                             (!line.hasVersion() || update.version == line.version());
    // The reason tests acceptance first, because the version and task fields of a refused result
    // need not be filled in.
    if (!update.accepted || update.taskTypes != rules.taskTypes || !sameVersion) {
        return fail(line.file() + ": the signed text does not check as its body did (" +
                    (!update.accepted ? update.reason
                                      : !sameVersion ? "another signed version" : "other tasks") +
                    "); nothing written");
    }
    // Only a warning, on standard error: the text is still written and the status stays 0, and
    // standard output carries nothing but the update text.
    if (rules.taskTypes.empty()) {
        std::fprintf(stderr, "qel-ruleset: warning: %s holds no task\n", line.file().c_str());
    }
    if (line.output().empty()) {
        return qelruleset::writeStdout(text, error) ? 0 : fail(error);
    }
    if (!qelruleset::writeFileText(line.output(), text, error)) {
        return fail("cannot write " + line.output() + ": " + error);
    }
    return 0;
}

// A refusal is a result here, printed on standard output with status 1. Files that cannot be read
// and unusable keys go through fail instead and print no verdict.
int verify(const CommandLine& line, qelruleset::LogTap& log) {
    std::string text;
    std::string error;
    if (!qelruleset::readFileText(line.file(), text, error)) {
        return fail("cannot read " + line.file() + ": " + error);
    }
    RulesetChecker checker(log);
    RulesetChecker::Result result;
    if (line.builtinKey()) {
        result = checker.checkUpdateWithBuiltinKey(text);
    } else {
        std::string keyPem;
        if (!qelruleset::readFileText(line.key(), keyPem, error)) {
            return fail("cannot read " + line.key() + ": " + error);
        }
        // Tested on its own so that a bad key is reported under the key file's name and not as a
        // refusal of the update.
        if (!RulesetChecker::checkPublicKey(keyPem, error)) {
            return fail(line.key() + ": " + error);
        }
        result = checker.checkUpdate(text, keyPem);
    }
    // Whether the body could be read at all, before a device judges it.
    const bool read = result.accepted;
    RulesetChecker::Device device;
    device.requireVersion = line.requireVersion();
    device.hasDelivered = line.hasDelivered();
    device.delivered = line.delivered();
    device.floor = line.floor();
    // May turn the accepted result into a refusal. The flag taken above keeps the earlier outcome,
    // so the signed version can still be printed below a device's refusal.
    RulesetChecker::judgeVersion(device, result);
    // Two tasks read "accepted: 2 tasks (a, b)"; with none, the parentheses are dropped and it
    // reads "accepted: 0 tasks".
    std::string verdict =
        result.accepted ? "accepted: " + taskCount(result.taskTypes.size()) +
                              (result.taskTypes.empty() ? "" : " (" + joined(result.taskTypes) + ")")
                        : "refused: " + result.reason;
    // Asks whether the options were given, not for their values, so a floor of 0 counts as well.
    // Without such options, a missing signed version is not mentioned.
    const bool deviceDescribed = line.hasDelivered() || line.hasFloor() || line.requireVersion();
    if (read && result.hasVersion) {
        verdict += "\nsigned version: " + std::to_string(result.version);
    } else if (read && deviceDescribed) {
        verdict += "\nsigned version: none";
    }
    if (!qelruleset::writeStdout(verdict + "\n", error)) {
        return fail(error);
    }
    return result.accepted ? 0 : 1;
}

int show(const CommandLine& line) {
    qelruleset::TaskDatabaseReport report;
    std::string error;
    if (!report.read(line.file(), error)) {
        return fail(line.file() + ": " + error);
    }
    if (!qelruleset::writeStdout(report.format(), error)) {
        return fail(error);
    }
    // Comes after the report is printed, so the rows can be seen even when the status is 1. A file
    // with no rows at all also ends here.
    if (report.readsNoTask()) {
        return fail(line.file() + ": the library reads no task from it");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    std::string error;
    if (!line.parse(std::vector<std::string>(argv + 1, argv + argc), error)) {
        std::fprintf(stderr, "qel-ruleset: %s\n", error.c_str());
        return 2;
    }
    if (line.help()) {
        std::fputs(CommandLine::usage(line.command()), stdout);
        return 0;
    }
    try {
        // The library logs through the platform logger; its lines are
        // shown only on request.
        qelruleset::LogTap log(line.verbose());
        // The tap is created inside the try block and outlives the command, whose checker keeps a
        // reference to it. A command that is neither sign nor verify runs show.
        if (line.command() == "sign") {
            return sign(line, log);
        }
        if (line.command() == "verify") {
            return verify(line, log);
        }
        return show(line);
    } catch (const std::exception& e) {
        return fail(std::string("unexpected error: ") + e.what());
    }
}
