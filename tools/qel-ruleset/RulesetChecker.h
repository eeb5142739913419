// Whether the library accepts a rule-set body or a signed update text, and
// if not, why.  The verdict comes from the library's own reader, task
// factory and signature check; the reason from running the factory on one
// record at a time and reading what it logged.
#ifndef TOOLS_QEL_RULESET_RULESETCHECKER_H_
#define TOOLS_QEL_RULESET_RULESETCHECKER_H_

#include <stddef.h>

#include <cstdint>
#include <string>
#include <vector>

#include "LogTap.h"

namespace qelruleset {

class RulesetChecker {
public:
    struct Result {
        bool accepted = false;
        // One line, when refused: "tasks[2]: unknown task type \"foo\"".
        std::string reason;
        // When accepted: the type names of the tasks made, in order.
        std::vector<std::string> taskTypes;
        // Once the body was read: whether it carries a signed rule-set
        // version, and which.
        bool hasVersion = false;
        std::uint32_t version = 0;
    };

    // How a device judges the signed version of an update.
    struct Device {
        // Whether it refuses bodies without a signed version, as a library
        // built with QEL_REQUIRE_SIGNED_VERSION=ON does.
        bool requireVersion = false;
        // The version the service delivers the update under; without one,
        // the signed version.
        bool hasDelivered = false;
        std::uint32_t delivered = 0;
        // The device's signed floor: the highest signed version of a rule
        // set it stored.
        std::uint32_t floor = 0;
    };

    // Reads the library's reasons from `log`, which it clears as it goes.
    explicit RulesetChecker(LogTap& log);
    RulesetChecker(const RulesetChecker&) = delete;
    RulesetChecker& operator=(const RulesetChecker&) = delete;

    // The body of an update as the library parses it: a JSON object whose
    // "tasks" array holds records the task factory accepts.  With `strict`,
    // text after the JSON value is also refused (the library ignores it;
    // a signing tool should not sign it).
    Result checkBody(const std::string& body, bool strict);

    // A signed update text, checked with `publicKeyPem` (see
    // checkPublicKey) or, with checkUpdateWithBuiltinKey, with the key
    // compiled into the library.
    Result checkUpdate(const std::string& text, const std::string& publicKeyPem);
    Result checkUpdateWithBuiltinKey(const std::string& text);

    // Turns an accepted `result` of checkUpdate into a refusal ("version:
    // ...", with the library's own reason) when `device` would not take it.
    static void judgeVersion(const Device& device, Result& result);

    // Whether `pem` holds an RSA public key of the library's key size, in
    // SubjectPublicKeyInfo form; false with a one-line reason in `error`.
    static bool checkPublicKey(const std::string& pem, std::string& error);

private:
    Result checkUpdateWith(const std::string& text, bool builtin, const std::string& publicKeyPem);
    // Why the factory refused `record`, from the lines it logged.
    std::string whyRefused(const std::string& type) const;

    LogTap& log_;
};

}  // namespace qelruleset

#endif  // TOOLS_QEL_RULESET_RULESETCHECKER_H_
