// Signs rule-set bodies the way the library checks them: an RSA PKCS #1
// v1.5 signature over the SHA-256 digest of the body, written as upper-case
// hexadecimal after the body.  Shared by qel-ruleset and kov-sim; it needs
// only OpenSSL.
#ifndef TOOLS_QEL_RULESET_RULESETSIGNER_H_
#define TOOLS_QEL_RULESET_RULESETSIGNER_H_

#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace qelruleset {

// Holds one RSA private key.  Signing does not change the signer, but an
// instance is meant for one thread at a time.
class RulesetSigner {
public:
    // The size of the library's rule-set signing key; other keys are
    // refused, since the library could never accept their signatures.
    static const int kKeyBits = 2048;

    RulesetSigner();
    ~RulesetSigner();
    RulesetSigner(const RulesetSigner&) = delete;
    RulesetSigner& operator=(const RulesetSigner&) = delete;

    // Reads an unencrypted RSA private key of kKeyBits bits from PEM text
    // ("PRIVATE KEY" or "RSA PRIVATE KEY").  Returns false with a one-line
    // reason in `error`; a key loaded before is then kept.
    bool loadPrivateKey(const std::string& pem, std::string& error);
    bool hasKey() const { return key_ != nullptr; }

    // The signature of `body`, the bytes as they are.
    bool sign(const std::string& body, std::vector<unsigned char>& signature,
              std::string& error) const;

    // The update text: `body` unchanged, a line feed, the signature in
    // upper-case hexadecimal, a line feed.
    bool makeUpdateText(const std::string& body, std::string& text, std::string& error) const;

    // The public half of the key as PEM text (SubjectPublicKeyInfo).
    bool publicKeyPem(std::string& pem, std::string& error) const;

    // Upper-case hexadecimal, two digits per byte, high digit first.
    static std::string toHex(const std::vector<unsigned char>& bytes);

private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const;
    };
    std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

}  // namespace qelruleset

#endif  // TOOLS_QEL_RULESET_RULESETSIGNER_H_
