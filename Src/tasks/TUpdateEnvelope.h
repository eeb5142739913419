// The signed rule-set update text and its check.
#ifndef QEL_TASKS_TUPDATEENVELOPE_H_
#define QEL_TASKS_TUPDATEENVELOPE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tasks/TRulesetVersion.h"
#include "tasks/TTask.h"

namespace qel {

// The rule-set signing key built into the library: an RSA-2048 public key as
// PEM text (SubjectPublicKeyInfo).  Defined in a source that the build
// generates from the key file named by QEL_RULESET_PUBKEY.
extern const char kRulesetSigningKeyPem[];

// A rule-set update as the remote service delivers it: the JSON body, one
// whitespace separator, the RSA signature of the body in hexadecimal, and
// optional trailing whitespace.  The signature is PKCS #1 v1.5 over the
// SHA-256 digest of the body, every byte before the separator.
//
// Only static operations, safe on several threads at once: each call keeps
// its state to itself, except the built-in key, which is read on first use
// (under a lock) and then shared read-only for the life of the process.
class TUpdateEnvelope {
public:
    // Longest update text taken: the parsed body takes several times its
    // size in memory, more than the device can spare beyond this.
    static constexpr size_t kMaxUpdateSize = 16 * 1024 * 1024;

    // Whether `text` is at most kMaxUpdateSize bytes long; false after a
    // warning.
    static bool checkSize(const std::string& text);

    // Whether the signature verifies over the body with the built-in rule-set
    // signing key.  False (after a warning for a text without a signature
    // token) for every failure.
    static bool verifySignature(const std::string& text);

    // As verifySignature, with the key given as PEM text (an RSA public key
    // in SubjectPublicKeyInfo form).  A key that cannot be read, or is not
    // RSA, gives false without a log line.
    static bool verifySignatureWithKey(const std::string& text, const std::string& publicKeyPem);

    // Turns the body of `text` into tasks of rule-set `version`, in the
    // order of its "tasks" array.  Only the body is read: what follows the
    // separator is not covered by the signature.  A text above
    // kMaxUpdateSize is refused unread.  On true `list` holds the new tasks
    // and nothing else; on false (logged) it is left as it was.
    static bool parseUpdate(const std::string& text, uint32_t version, TTaskList& list);
    // As parseUpdate, and tells in `signedVersion` the version the body
    // carries, if any.  A member "version" that is not an unsigned 32-bit
    // integer makes the body unusable.
    static bool parseUpdate(const std::string& text, uint32_t version, TTaskList& list,
                            TRulesetVersion& signedVersion);

private:
    TUpdateEnvelope() = delete;
};

}  // namespace qel

#endif  // QEL_TASKS_TUPDATEENVELOPE_H_
