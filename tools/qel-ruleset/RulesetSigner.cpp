/*
 * Loads an RSA private key from PEM text, signs bodies with it and exports its public half.
 * loadPrivateKey has to succeed first: signing and export share key_ and fail with a reason while
 * it is empty. makeUpdateText joins the results of sign and toHex into the finished text. Each
 * result is built in a local and handed over at the end, so a failed call changes only the error
 * string.
 */
#include "RulesetSigner.h"

#include <limits.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace qelruleset {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The reason of the oldest error on OpenSSL's queue of this thread, which
// is then emptied, so that nothing is left for a later call.
std::string takeOpensslError(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return what;
    }
    char text[256];
    // Cuts the text to the buffer and always ends it with a zero byte, so a long reason is
    // shortened rather than overrun.
    ERR_error_string_n(code, text, sizeof text);
    return what + " (" + text + ")";
}

// Never asks for a pass phrase; notes that one was wanted.
int noPassPhrase(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    // A negative length makes the PEM reader give up. Without a callback OpenSSL would prompt on
    // the terminal and could block a script.
    return -1;
}

}  // namespace

void RulesetSigner::KeyFree::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

RulesetSigner::RulesetSigner() {}

RulesetSigner::~RulesetSigner() {}

bool RulesetSigner::loadPrivateKey(const std::string& pem, std::string& error) {
    // BIO_new_mem_buf takes an int length, and a negative one means "measure up to the zero byte",
    // so the cast below needs this bound.
    if (pem.size() > static_cast<size_t>(INT_MAX)) {
        error = "the key file is too large";
        return false;
    }
    // The BIO reads the bytes of pem in place, without a copy, so pem has to stay unchanged until
    // parsing ends.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        error = takeOpensslError("out of memory");
        return false;
    }
    bool asked = false;
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassPhrase, &asked));
    if (!key) {
        // The cases below give their own reasons, so OpenSSL's queue is emptied here by hand. The
        // asked flag is tested first because an encrypted key also yields null.
        ERR_clear_error();
        if (asked) {
            error = "the private key is encrypted; decrypt it first "
                    "(openssl pkey -in KEY -out PLAIN-KEY)";
        } else if (pem.find("-----BEGIN PUBLIC KEY-----") != std::string::npos) {
            error = "a public key; signing needs the private key";
        } else {
            error = "no PEM private key";
        }
        return false;
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        error = "not an RSA key (rule sets are signed with RSA PKCS #1 v1.5)";
        return false;
    }
    const int bits = EVP_PKEY_get_bits(key.get());
    if (bits != kKeyBits) {
        error = "an RSA key of " + std::to_string(bits) + " bits; the library checks rule sets "
                "with a key of " + std::to_string(kKeyBits) + " bits";
        return false;
    }
    // Reached only after every check, which is how a refused key leaves the earlier one in place.
    // The move frees that earlier key through KeyFree.
    key_ = std::move(key);
    return true;
}

bool RulesetSigner::sign(const std::string& body, std::vector<unsigned char>& signature,
                         std::string& error) const {
    if (!key_) {
        error = "no key loaded";
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
    if (!context) {
        error = takeOpensslError("out of memory");
        return false;
    }
    // The key context belongs to the digest context.
    EVP_PKEY_CTX* keyContext = nullptr;
    // The padding can be set only after the init call has filled keyContext; the short circuit
    // keeps a null context out of the second call.
    if (EVP_DigestSignInit(context.get(), &keyContext, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) <= 0) {
        error = takeOpensslError("cannot set up the RSA SHA-256 signature");
        return false;
    }
    const unsigned char* data = reinterpret_cast<const unsigned char*>(body.data());
    size_t length = 0;
    // With a null buffer the call only reports the room needed, 256 bytes for a 2048-bit key.
    if (EVP_DigestSign(context.get(), nullptr, &length, data, body.size()) != 1) {
        error = takeOpensslError("cannot size the signature");
        return false;
    }
    std::vector<unsigned char> bytes(length);
    if (EVP_DigestSign(context.get(), bytes.data(), &length, data, body.size()) != 1) {
        error = takeOpensslError("signing failed");
        return false;
    }
    // The second call sets length to the bytes really written, which may be fewer than the room
    // first reported.
    bytes.resize(length);
    signature.swap(bytes);
    return true;
}

bool RulesetSigner::makeUpdateText(const std::string& body, std::string& text,
                                   std::string& error) const {
    std::vector<unsigned char> signature;
    if (!sign(body, signature, error)) {
        return false;
    }
    std::string result;
    result.reserve(body.size() + 2 * signature.size() + 2);
    result.append(body);
    // This line feed lies outside the signature. A body that ends in its own line feed keeps it,
    // so two then stand before the digits.
    result.push_back('\n');
    result.append(toHex(signature));
    result.push_back('\n');
    text.swap(result);
    return true;
}

bool RulesetSigner::publicKeyPem(std::string& pem, std::string& error) const {
    if (!key_) {
        error = "no key loaded";
        return false;
    }
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) {
        error = takeOpensslError("cannot write the public key");
        return false;
    }
    char* data = nullptr;
    // The pointer refers to memory owned by the BIO, so the text is copied out before bio goes out
    // of scope.
    const long size = BIO_get_mem_data(bio.get(), &data);
    if (size <= 0 || data == nullptr) {
        error = takeOpensslError("cannot write the public key");
        return false;
    }
    pem.assign(data, static_cast<size_t>(size));
    return true;
}

std::string RulesetSigner::toHex(const std::vector<unsigned char>& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * bytes.size());
    for (unsigned char byte : bytes) {
        // For the byte 0xAF this appends 'A', then 'F'.
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

}  // namespace qelruleset
