// Signatures, digests and keys made by the build machine's openssl
// command-line tool, never by the library, so that a fault shared by the
// library's signing-side assumptions and its check cannot hide.
#ifndef QEL_TESTS_OPENSSLTOOL_H_
#define QEL_TESTS_OPENSSLTOOL_H_

#include <memory>
#include <string>
#include <vector>

namespace qeltest {

class TempDir;

// `bytes` as two hexadecimal digits per byte, high digit first.
std::string toHex(const std::string& bytes, bool upper = true);

// Runs the openssl tool (also under emulation: it is a native program) in a
// private folder of its own.  A failing run fails the test, with the tool's
// output.
class OpensslTool {
public:
    OpensslTool();
    ~OpensslTool();

    // The private key file of the development key pair under keys/.
    static std::string developmentKey();

    // The PKCS #1 v1.5 SHA-256 signature of `body` by the private key file
    // `key`, as raw bytes; empty on failure.
    std::string sign(const std::string& key, const std::string& body);

    // An update text as the service delivers it: `body`, a line feed, the
    // signature of `body` by the development key in upper-case digits, a
    // line feed.
    std::string signedUpdate(const std::string& body);

    // The SHA-256 digest of `data` as 64 upper-case digits, as the tool prints it.
    std::string sha256Hex(const std::string& data);

    // The public half of the private key file `key` as PEM text
    // (SubjectPublicKeyInfo), as the tool writes it.
    std::string publicPem(const std::string& key);

    // Makes a key pair with `genpkeyArgs`; returns the private key's path
    // and sets `publicPem` to the public key's PEM text.
    std::string makeKey(const std::string& name, const std::vector<std::string>& genpkeyArgs,
                        std::string& publicPem);
    std::string makeRsaKey(const std::string& name, std::string& publicPem);

private:
    bool run(const std::vector<std::string>& args);
    std::string log() const;

    std::unique_ptr<TempDir> dir_;

    OpensslTool(const OpensslTool&) = delete;
    OpensslTool& operator=(const OpensslTool&) = delete;
};

}  // namespace qeltest

#endif  // QEL_TESTS_OPENSSLTOOL_H_
