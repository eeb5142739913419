#include "tasks/TUpdateEnvelope.h"

#include <limits.h>

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include <json/reader.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "observer/FastWriter2.h"
#include "observer/TError.h"
#include "tasks/TTaskFactory.h"
#include "utils/QelLog.h"
#include "utils/sha256.h"

namespace qel {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// The whitespace of the update format: exactly what isspace accepts in the
// C locale, whatever locale the host set.
bool isFormatSpace(char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\n' || c == '\r';
}

// The value of a hexadecimal digit of either case, or -1.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Finds the separator, the last whitespace before the signature token, so
// that the body is text[0, separator).  Returns false (after a warning) when
// the text has no token, or nothing before it.
bool findSeparator(const std::string& text, size_t& separator) {
    size_t end = text.size();
    while (end > 0 && isFormatSpace(text[end - 1])) {
        --end;
    }
    if (end == 0) {
        QEL_WARN("Signature end not found");
        return false;
    }
    size_t start = end - 1;
    while (start > 0 && !isFormatSpace(text[start - 1])) {
        --start;
    }
    if (start == 0) {
        QEL_WARN("Signature start not found");
        return false;
    }
    separator = start - 1;
    return true;
}

// Decodes hexadecimal pairs from `from` on, up to the first character that
// is not a hexadecimal digit; an unpaired last digit is dropped.
std::vector<unsigned char> decodeToken(const std::string& text, size_t from) {
    std::vector<unsigned char> bytes;
    for (size_t i = from; i + 1 < text.size(); i += 2) {
        int high = hexDigitValue(text[i]);
        int low = hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) {
            break;
        }
        bytes.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return bytes;
}

// Never asks for a pass phrase: a public key has none, and the library has
// no terminal to ask on.
int noPassword(char*, int, int, void*) {
    return 0;
}

typedef std::shared_ptr<EVP_PKEY> KeyPtr;

// Reads an RSA public key from PEM text.  Returns null when the text holds
// no public key or a key of another type (RSA-PSS included).
KeyPtr loadRsaPublicKey(const std::string& pem) {
    if (pem.size() > static_cast<size_t>(INT_MAX)) {
        return nullptr;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    KeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, noPassword, nullptr), PkeyFree());
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        return nullptr;
    }
    return key;
}

// RSA PKCS #1 v1.5 verification of `signature` over a SHA-256 `digest`: the
// DigestInfo must name SHA-256 and match exactly, as RSA_verify checks it.
bool verifyDigest(EVP_PKEY* key, const std::vector<unsigned char>& digest,
                  const std::vector<unsigned char>& signature) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new(key, nullptr));
    // OpenSSL may read the signature pointer before it checks the length;
    // an empty signature still gets a valid address.
    static const unsigned char kNoSignature = 0;
    return context && EVP_PKEY_verify_init(context.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) > 0 &&
           EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) > 0 &&
           EVP_PKEY_verify(context.get(), signature.empty() ? &kNoSignature : signature.data(),
                           signature.size(), digest.data(), digest.size()) == 1;
}


// The built-in key, read once: reading PEM text through OpenSSL 3's decoders
// costs as much as hashing half a MiB, on every update.  A key is never
// modified after it is read, so threads may verify with it at once.  A
// failed read is not kept, so the next call tries again.  The key is never
// freed: at exit that could follow OpenSSL's own clean-up.
KeyPtr builtInKey() {
    static std::mutex mutex;
    static KeyPtr* const key = new KeyPtr;
    std::lock_guard<std::mutex> lock(mutex);
    if (!*key) {
        *key = loadRsaPublicKey(kRulesetSigningKeyPem);
    }
    return *key;
}

// Checks the signature after `separator` over the bytes before it with
// `key` (null when it could not be read).
bool verifyBody(const std::string& text, size_t separator, const KeyPtr& key) {
    const std::vector<unsigned char> signature = decodeToken(text, separator + 1);
    if (!key) {
        ERR_clear_error();
        return false;
    }
    QEL_DEBUG("Key loaded");

    std::vector<unsigned char> digest;
    if (!genSha256(text.data(), separator, digest)) {
        ERR_clear_error();
        return false;
    }
    QEL_DEBUG("m = " << bytesToHex(digest));

    const bool verified = verifyDigest(key.get(), digest, signature);
    QEL_DEBUG("Result = " << (verified ? 1 : 0));
    if (!verified) {
        // A rejected signature leaves reasons on this thread's OpenSSL error
        // queue; they must not surface in an unrelated later call.
        ERR_clear_error();
    }
    return verified;
}

// Makes the tasks of one record of the "tasks" array, as the factory makes
// them from the record's text, but from the parsed record itself: writing
// every record back to text to parse it again cost a third of an update.
// A record that itself holds "tasks" is a list of records to the factory's
// text reader; that rare form still goes the factory's way.
bool appendRecordTasks(const TTaskFactory& factory, const Json::Value& record, uint32_t version,
                       TTaskList& list) {
    if (TTask::findMember(record, "tasks") != nullptr) {
        Json::FastWriter2 writer;
        return factory.getTasks(list, writer.write(record) + "\n", version);
    }
    const Json::Value* type = TTask::findMember(record, "taskType");
    return type != nullptr && type->isString() &&
           factory.createAndStoreNewTask(type->asString(), record, list, version);
}

}  // namespace

bool TUpdateEnvelope::verifySignature(const std::string& text) {
    size_t separator = 0;
    return findSeparator(text, separator) && verifyBody(text, separator, builtInKey());
}

bool TUpdateEnvelope::verifySignatureWithKey(const std::string& text,
                                             const std::string& publicKeyPem) {
    size_t separator = 0;
    return findSeparator(text, separator) &&
           verifyBody(text, separator, loadRsaPublicKey(publicKeyPem));
}

bool TUpdateEnvelope::checkSize(const std::string& text) {
    if (text.size() <= kMaxUpdateSize) {
        return true;
    }
    QEL_WARN("Update of " << text.size() << " bytes refused: the limit is " << kMaxUpdateSize
                          << " bytes");
    return false;
}

bool TUpdateEnvelope::parseUpdate(const std::string& text, uint32_t version, TTaskList& list) {
    TRulesetVersion signedVersion;
    return parseUpdate(text, version, list, signedVersion);
}

bool TUpdateEnvelope::parseUpdate(const std::string& text, uint32_t version, TTaskList& list,
                                  TRulesetVersion& signedVersion) {
    signedVersion = TRulesetVersion();
    if (!checkSize(text)) {
        return false;
    }
    // Only the signed bytes are parsed.  The reader would stop after the
    // body's first value anyway, but a body that leaves a value or comment
    // open would otherwise let the unsigned tail complete it.
    size_t separator = 0;
    if (!findSeparator(text, separator)) {
        return false;
    }
    try {
        Json::Value root;
        std::string errors;
        if (!newJsonReader(true)->parse(text.data(), text.data() + separator, &root, &errors)) {
            QEL_ERROR("Failed to parse update\n" << errors);
            return false;
        }
        // A body that is no object has no "tasks"; asking it would raise.
        Json::Value* tasks = root.isObject() ? &root["tasks"] : nullptr;
        if (tasks == nullptr || !tasks->isArray()) {
            QEL_WARN("Invalid format: \"tasks\" is not array()");
            return false;
        }
        TRulesetVersion carried;
        if (TRulesetVersion::readMember(root, carried) == TRulesetVersion::kInvalid) {
            QEL_WARN("Invalid format: \"version\" is not an unsigned 32-bit integer");
            return false;
        }
        TTaskFactory factory;
        TTaskList fresh;
        for (Json::Value& task : *tasks) {
            if (!task.isObject()) {
                QEL_WARN("Invalid format: \"task\" is not object");
                return false;
            }
            if (!appendRecordTasks(factory, task, version, fresh)) {
                QEL_WARN("Invalid update: some tasks are broken");
                return false;
            }
            // The record is done with once its task is made; freeing it now
            // keeps the parsed body and the new tasks from both being held
            // whole at once.
            task = Json::Value();
        }
        list.swap(fresh);
        signedVersion = carried;
        return true;
    } catch (const Json::Exception& e) {
        QEL_WARN_JSON("TTaskUpdate::parseUpdate", e);
        return false;
    } catch (const std::exception& e) {
        // Out of memory on a huge body, for instance; the update is refused
        // rather than the worker ended.
        QEL_WARN("Exception in TTaskUpdate::parseUpdate(): " << e.what());
        return false;
    }
}

}  // namespace qel
