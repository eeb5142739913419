/*
 * Supplies PEM texts of keys to the tests, read from the development key files or made on the spot
 * with OpenSSL. Derived forms, the public half and the encrypted key, start by parsing a private
 * PEM back into a key. Keys and memory buffers are held by owning pointers, so early returns free
 * them. A failure is recorded as a test failure and the function still returns, so a caller may go
 * on with an empty text.
 */
#include "RulesetTestKeys.h"

#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace rulesettest {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
typedef std::unique_ptr<EVP_PKEY, KeyFree> KeyPtr;
typedef std::unique_ptr<BIO, BioFree> BioPtr;

std::string memoryText(BIO* bio) {
    char* data = nullptr;
    // The data still belongs to the BIO, so it is copied out before the caller's pointer frees the
    // BIO.
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

KeyPtr readPrivate(const std::string& pem) {
    // The BIO reads straight from the string without copying it, which is fine as parsing ends
    // before this function returns.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// PKCS #8, unencrypted, or with `cipher` and the pass phrase "secret".
std::string writePrivate(EVP_PKEY* key, const EVP_CIPHER* cipher) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    static char kPass[] = "secret";
    // A null key, left by a failed parse or key generation, is caught here, so callers pass their
    // result on unchecked. The 6 is the length of "secret".
    if (key == nullptr || !bio ||
        PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, cipher ? kPass : nullptr,
                                      cipher ? 6 : 0, nullptr, nullptr) != 1) {
        ADD_FAILURE() << "cannot write a private key";
        return std::string();
    }
    return memoryText(bio.get());
}

}  // namespace

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string developmentPrivateKey() {
    return readFile(QEL_RULESET_TEST_KEY_DIR "/ruleset-signing-DEVELOPMENT-ONLY.key.pem");
}

std::string developmentPublicKey() {
    return readFile(QEL_RULESET_TEST_KEY_DIR "/ruleset-signing-DEVELOPMENT-ONLY.pub.pem");
}

std::string newRsaPrivateKey(int bits) {
    // The bit count is read as a variable argument of type size_t, so the cast is needed: an int
    // there would be undefined behaviour.
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    return writePrivate(key.get(), nullptr);
}

std::string newEcPrivateKey() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    return writePrivate(key.get(), nullptr);
}

std::string publicHalf(const std::string& privatePem) {
    KeyPtr key = readPrivate(privatePem);
    BioPtr bio(BIO_new(BIO_s_mem()));
    // This writes the general public key form rather than the RSA-only one, so it also works for
    // EC keys.
    if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
        ADD_FAILURE() << "cannot write a public key";
        return std::string();
    }
    return memoryText(bio.get());
}

std::string encrypted(const std::string& privatePem) {
    KeyPtr key = readPrivate(privatePem);
    return writePrivate(key.get(), EVP_aes_256_cbc());
}

}  // namespace rulesettest
