/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and turns bytes into hexadecimal text.
 * The string overload forwards to the pointer one, which answers empty input from a constant and
 * otherwise runs init, update and final on a context of its own, so calls share no changing state.
 * The hashing functions do not call initCrypto themselves.
 */
#include "utils/sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "utils/QelLog.h"

namespace qel {

namespace {

const unsigned char kEmptyDigest[32] = {
    0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55,
};

}  // namespace

bool initCrypto() {
    // A local static is initialised once even when threads race here; a failure is kept too, so
    // later calls return false without a new try.
    static const bool initialised = [] {
        if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
            QEL_WARN("Cannot initialise OpenSSL");
            return false;
        }
        return true;
    }();
    return initialised;
}

bool genSha256(const std::string& data, std::vector<unsigned char>& digest) {
    return genSha256(data.data(), data.size(), digest);
}

bool genSha256(const char* data, size_t size, std::vector<unsigned char>& digest) {
    // Empty data is common (every fresh object hashes ""), so its digest is
    // a constant rather than a round trip through OpenSSL.
    if (size == 0) {
        digest.assign(kEmptyDigest, kEmptyDigest + sizeof kEmptyDigest);
        return true;
    }
    // EVP_DigestFinal_ex writes straight into the vector, so the room must exist beforehand.
    digest.resize(32);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned int length = 0;
    // The chain stops at the first failure, so a null context never reaches the EVP calls.
    bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(context, data, size) == 1 &&
              EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) {
        QEL_WARN("Error generating SHA-256");
        return false;
    }
    digest.resize(length);
    return true;
}

std::string bytesToHex(const std::vector<unsigned char>& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        // 0xAF splits into 10 and 15 and gives "AF".
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

}  // namespace qel
