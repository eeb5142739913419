/*
 * Finds out whether the library takes a rule set by running the library's own JSON reader, task
 * factory and signature check, and turns a refusal into a one-line reason. An update text goes
 * through checkUpdateWith, which verifies the signature before it parses the body, and falls back
 * on checkBody only to explain a refused body. checkBody can also judge a bare body, handing its
 * records to the factory one at a time. The factory returns no reason, so whyRefused reads it from
 * the log lines held by the shared LogTap, which is cleared before each record. judgeVersion is a
 * later step that applies a device's version rules to an accepted result.
 */
#include "RulesetChecker.h"

#include <limits.h>

#include <exception>
#include <memory>

#include <json/reader.h>
#include <json/value.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "RulesetSigner.h"
#include "UpdateText.h"
#include "observer/FastWriter2.h"
#include "observer/TError.h"
#include "tasks/TRulesetVersion.h"
#include "tasks/TTaskFactory.h"
#include "tasks/TUpdateEnvelope.h"

namespace qelruleset {

namespace {

// Beginnings of the library's log messages, as whyRefused looks for them. They must follow the
// library's wording; when they no longer match, the refusal still stands but its reason becomes
// the general one.
const char kSetupRefused[] = "Cannot setup task ";
const char kUnknownType[] = "Unknown task type [";
const char kJsonException[] = "Json Exception handled by ";

// A text shorter than the prefix compares as unequal; compare cuts the length to what is there and
// does not throw at position 0.
bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// `text` on one line: runs of whitespace become one blank, none at the ends.
std::string oneLine(const std::string& text) {
    // A blank is only remembered when whitespace is met and written when another character
    // follows, so none is left at the end. The test for an empty line drops those at the start: "
    // a \n b " becomes "a b".
    std::string line;
    bool blank = false;
    for (char c : text) {
        if (UpdateText::isSpace(c)) {
            blank = !line.empty();
        } else {
            if (blank) {
                line.push_back(' ');
            }
            blank = false;
            line.push_back(c);
        }
    }
    return line;
}

// The first message of a JSON reader's error text ("* Line 1, Column 2\n
// Syntax error: ..."), on one line.
std::string firstJsonError(const std::string& errors) {
    // The search starts at 1 to look past the opening of the first message and find the start of
    // the second. With a single message `next` is npos and substr keeps the whole text.
    size_t next = errors.find("\n* ", 1);
    std::string first = errors.substr(0, next);
    if (startsWith(first, "* ")) {
        first.erase(0, 2);
    }
    const size_t lineEnd = first.find('\n');
    if (lineEnd != std::string::npos) {
        first = first.substr(0, lineEnd) + ":" + first.substr(lineEnd);
    }
    return oneLine(first);
}

// The library's reader settings, but refusing anything after the value.
std::unique_ptr<Json::CharReader> newStrictReader() {
    return qel::newJsonReader(true, true);
}

// Parses `body` with `reader`; false with the reader's first error.
bool parseWith(Json::CharReader& reader, const std::string& body, Json::Value& root,
               std::string& error) {
    std::string errors;
    try {
        if (reader.parse(body.data(), body.data() + body.size(), &root, &errors)) {
            return true;
        }
        error = firstJsonError(errors);
    } catch (const std::exception& e) {
        // Nesting beyond the library's limit.
        error = oneLine(e.what());
    }
    return false;
}

// Never asks for a pass phrase: public keys have none.
int noPassPhrase(char*, int, int, void*) {
    // A length of 0 hands OpenSSL an empty answer. With a null callback it would use its own,
    // which prompts on the terminal and would hold up the tool.
    return 0;
}

// Deleters for unique_ptr, so that the OpenSSL objects are released on every return path of
// checkPublicKey.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

// The tap is held by reference, so it must outlive the checker.
RulesetChecker::RulesetChecker(LogTap& log) : log_(log) {}

// With `strict`, text after the JSON value is refused too. `accepted` is set as the very last
// step, so an early return or an exception leaves a result with a reason and no acceptance.
RulesetChecker::Result RulesetChecker::checkBody(const std::string& body, bool strict) {
    Result result;
    try {
        Json::Value root;
        std::string error;
        if (!parseWith(*qel::newJsonReader(true), body, root, error)) {
            result.reason = "not JSON: " + error;
            return result;
        }
        Json::Value ignored;
        // The first reader ignores what follows the value, so `{"tasks":[]} x` gets past it and
        // needs this second parse. Running it second also keeps the two reasons apart: text that
        // is no JSON at all has already been reported above.
        if (strict && !parseWith(*newStrictReader(), body, ignored, error)) {
            result.reason = "more than one JSON value (" + error + ")";
            return result;
        }
        if (!root.isObject()) {
            result.reason = "not a JSON object; a rule set is {\"tasks\":[...]}";
            return result;
        }
        const Json::Value* tasks = qel::TTask::findMember(root, "tasks");
        if (tasks == nullptr) {
            result.reason = "no \"tasks\" member";
            return result;
        }
        if (!tasks->isArray()) {
            result.reason = "\"tasks\" is not an array";
            return result;
        }
        qel::TRulesetVersion signedVersion;
        // Only a malformed member is refused here. A missing one passes with `present` false, and
        // whether that is enough is left to judgeVersion.
        if (qel::TRulesetVersion::readMember(root, signedVersion) ==
            qel::TRulesetVersion::kInvalid) {
            result.reason = "\"version\" is not an unsigned 32-bit integer";
            return result;
        }
        result.hasVersion = signedVersion.present;
        result.version = signedVersion.value;
        // Each record on its own, as the library's update reader hands them
        // to the factory.
        qel::TTaskFactory factory;
        // Gathers the tasks of all records; their types are copied to the result only after every
        // record has passed. An empty array is accepted and yields no types.
        qel::TTaskList made;
        Json::FastWriter2 writer;
        for (Json::ArrayIndex i = 0; i < tasks->size(); ++i) {
            const Json::Value& record = (*tasks)[i];
            const std::string where = "tasks[" + std::to_string(i) + "]: ";
            if (!record.isObject()) {
                result.reason = where + "not a JSON object";
                return result;
            }
            // whyRefused must see the lines of this record alone. Without the clear, a warning
            // logged for an earlier, accepted record could be given as the reason for this one.
            log_.clear();
            if (!factory.getTasks(made, writer.write(record) + "\n", 0)) {
                const Json::Value* type = qel::TTask::findMember(record, "taskType");
                // Tested before the log is consulted, because whyRefused needs the type as a
                // string to name it.
                if (type == nullptr || !type->isString()) {
                    result.reason = where + "no string \"taskType\"";
                } else {
                    result.reason = where + whyRefused(type->asString());
                }
                return result;
            }
        }
        for (const qel::TTaskPtr& task : made) {
            result.taskTypes.push_back(task->type());
        }
        result.accepted = true;
    } catch (const std::exception& e) {
        result.reason = "the library cannot read it: " + oneLine(e.what());
    }
    return result;
}

// Walks the lines from oldest to newest, remembering the latest warning, and returns at the first
// line that settles the matter. For type "T", a warning "bad  x" followed by a setup refusal
// gives: the library refuses this "T" record (bad x). Must be called before the tap is cleared
// again.
std::string RulesetChecker::whyRefused(const std::string& type) const {
    const std::vector<LogTap::Line> lines = log_.lines();
    std::string detail;
    for (const LogTap::Line& line : lines) {
        if (startsWith(line.message, kSetupRefused)) {
            // The kind's own warning, when it gave one, comes just before.
            std::string reason = "the library refuses this \"" + type + "\" record";
            if (!detail.empty()) {
                reason += " (" + detail + ")";
            }
            return reason;
        }
        if (startsWith(line.message, kUnknownType)) {
            return "unknown task type \"" + type + "\"";
        }
        // Lines below a warning are passed over. A later warning replaces an earlier one, so the
        // one nearest to the refusal is quoted.
        if (line.priority >= DLOG_WARN) {
            detail = line.message;
            if (startsWith(detail, kJsonException)) {
                const size_t end = detail.find("():");
                // Removes the name of the reporting function: "Json Exception handled by f(): msg"
                // keeps " msg", and oneLine drops the blank. Without "():" nothing is erased.
                detail.erase(0, end == std::string::npos ? 0 : end + 3);
            }
            detail = oneLine(detail);
        }
    }
    // No known message was logged, so the latest warning, if there was one, is all that can be
    // told.
    return "the library's task factory refuses it" + (detail.empty() ? "" : " (" + detail + ")");
}

RulesetChecker::Result RulesetChecker::checkUpdate(const std::string& text,
                                                   const std::string& publicKeyPem) {
    return checkUpdateWith(text, false, publicKeyPem);
}

RulesetChecker::Result RulesetChecker::checkUpdateWithBuiltinKey(const std::string& text) {
    // The empty key is not used: `builtin` selects the check that takes no key.
    return checkUpdateWith(text, true, std::string());
}

// The signature comes first, so a body is parsed only once it has verified. The library judges the
// whole text in both steps; the pieces in `parts` serve only to word the reason.
RulesetChecker::Result RulesetChecker::checkUpdateWith(const std::string& text, bool builtin,
                                                       const std::string& publicKeyPem) {
    Result result;
    const UpdateText parts(text);
    const bool verified = builtin
                              ? qel::TUpdateEnvelope::verifySignature(text)
                              : qel::TUpdateEnvelope::verifySignatureWithKey(text, publicKeyPem);
    if (!verified) {
        std::string why;
        // Says whether the last word of the text counts as a signature at all, which chooses
        // between the two beginnings of the reason below.
        bool signature = parts.split() == UpdateText::kSplit;
        if (parts.split() == UpdateText::kNoToken) {
            why = "the text is empty or only whitespace";
        } else if (parts.split() == UpdateText::kNoSeparator) {
            why = "no whitespace separates a signature from the body";
        } else if (UpdateText::endsJson(parts.token())) {
            // A body of several lines, unsigned: its last line is no
            // damaged signature.
            signature = false;
            why = "the text ends with the JSON body; no signature follows it";
        } else {
            // An RSA signature is as long as the key's modulus, hence bits divided by 8: 256 bytes
            // for a 2048-bit key. An empty answer means that the form is right, which leaves the
            // key or the body as the cause.
            why = UpdateText::tokenProblem(parts.token(), RulesetSigner::kKeyBits / 8);
            if (why.empty()) {
                why = std::string("it does not verify with ") +
                      (builtin ? "the key built into the library" : "this key") +
                      " (signed with another key, or the body was changed)";
            }
        }
        result.reason = (signature ? "signature invalid: " : "no signature: ") + why;
        return result;
    }
    qel::TTaskList tasks;
    qel::TRulesetVersion signedVersion;
    if (!qel::TUpdateEnvelope::parseUpdate(text, 0, tasks, signedVersion)) {
        // parseUpdate gives no reason, so the body is checked again record by record to find one.
        // It is not strict, as the library itself ignores text after the first value. Should this
        // check accept the body after all, the general reason is given.
        const Result body = checkBody(parts.body(), false);
        result.reason = body.accepted ? "the library's update reader refuses the body"
                                      : "body: " + body.reason;
        return result;
    }
    for (const qel::TTaskPtr& task : tasks) {
        result.taskTypes.push_back(task->type());
    }
    result.hasVersion = signedVersion.present;
    result.version = signedVersion.value;
    result.accepted = true;
    return result;
}

// Run this on the result of an update check. It changes `result` in place and can only turn
// acceptance into refusal; the task types and the signed version stay, so they can still be shown.
void RulesetChecker::judgeVersion(const Device& device, Result& result) {
    if (!result.accepted) {
        return;
    }
    qel::TRulesetVersion signedVersion;
    signedVersion.present = result.hasVersion;
    signedVersion.value = result.version;
    const qel::TRulesetVersion::Policy policy =
        device.requireVersion ? qel::TRulesetVersion::kSignedVersionRequired
                              : qel::TRulesetVersion::defaultPolicy();
    std::string reason;
    // A floor above 0 does not come in here even when the body has no version; that case goes on
    // to admits below.
    if (!result.hasVersion && !device.hasDelivered && device.floor == 0) {
        // No version to name: the device would name the one it was
        // delivered under.
        if (policy == qel::TRulesetVersion::kSignedVersionRequired) {
            result.reason = "version: no signed version, and the library requires one";
            result.accepted = false;
        }
        return;
    }
    // Without a delivered version the signed one stands in for it, so the two cannot differ and
    // the floor decides: signed 5 on a device with floor 7 is asked as delivered 5, floor 7.
    const std::uint32_t delivered = device.hasDelivered ? device.delivered : result.version;
    if (!signedVersion.admits(policy, delivered, device.floor, reason)) {
        result.reason = "version: " + reason;
        result.accepted = false;
    }
}

bool RulesetChecker::checkPublicKey(const std::string& pem, std::string& error) {
    // BIO_new_mem_buf takes the length as an int, and a negative one would make it read up to a
    // zero byte instead.
    if (pem.size() > static_cast<size_t>(INT_MAX)) {
        error = "the key file is too large";
        return false;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    if (bio) {
        key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassPhrase, nullptr));
    }
    // OpenSSL keeps errors in a queue per thread. A failed parse leaves entries there that a later
    // check of the queue would take for its own.
    ERR_clear_error();
    if (!key) {
        // Matches the end of the PEM header line, so that "RSA PRIVATE KEY-----" is recognised as
        // well as the plain form.
        error = pem.find("PRIVATE KEY-----") != std::string::npos
                    ? "a private key; give its public half (openssl pkey -in KEY -pubout)"
                    : "no PEM public key (-----BEGIN PUBLIC KEY-----)";
        return false;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        error = "not an RSA key";
        return false;
    }
    const int bits = EVP_PKEY_get_bits(key.get());
    // The size must match exactly; a longer key is refused like a shorter one.
    if (bits != RulesetSigner::kKeyBits) {
        error = "an RSA key of " + std::to_string(bits) + " bits; the library's key has " +
                std::to_string(RulesetSigner::kKeyBits);
        return false;
    }
    return true;
}

}  // namespace qelruleset
