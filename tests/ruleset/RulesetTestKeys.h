// Keys for the qel-ruleset tests: the development key pair of keys/ and
// keys made on the spot with OpenSSL.
#ifndef QEL_TESTS_RULESET_RULESETTESTKEYS_H_
#define QEL_TESTS_RULESET_RULESETTESTKEYS_H_

#include <string>

namespace rulesettest {

// The PEM text of the development private and public key.
std::string developmentPrivateKey();
std::string developmentPublicKey();

// A new key as unencrypted PEM: RSA of `bits` bits, or an EC key (P-256).
std::string newRsaPrivateKey(int bits);
std::string newEcPrivateKey();
// The public half of a PEM private key.
std::string publicHalf(const std::string& privatePem);
// `privatePem` encrypted with the pass phrase "secret".
std::string encrypted(const std::string& privatePem);

// The whole file at `path`; fails the test when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace rulesettest

#endif  // QEL_TESTS_RULESET_RULESETTESTKEYS_H_
