// SHA-256 through OpenSSL's EVP interface, fed in pieces, and its text form
// as 64 upper-case hexadecimal digits.  An instance belongs to one thread;
// the free functions are re-entrant.
#ifndef PLATFORM_KOVCLIENT_KOVSHA256_H_
#define PLATFORM_KOVCLIENT_KOVSHA256_H_

#include <cstddef>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kov {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Adds `size` bytes.  Returns false once OpenSSL has failed; the digest
    // is then lost.
    bool update(const void* data, std::size_t size);
    // The digest of everything added, as upper-case hex.  Returns false when
    // OpenSSL failed at any point; the instance cannot be reused.
    bool finish(std::string& hex);

private:
    EVP_MD_CTX* context_;
    bool ok_;
};

// SHA-256 text of `data`.  Returns false when OpenSSL fails.
bool sha256Hex(const std::string& data, std::string& hex);

// SHA-256 text of the regular file at `path`, read in pieces so that a file
// of any size costs a small, fixed amount of memory.  Returns false with a
// one-line reason in `error` when the file cannot be opened or read, or is
// not a regular file (a FIFO or device could block or never end).
bool sha256File(const std::string& path, std::string& hex, std::string& error);

}  // namespace kov

#endif  // PLATFORM_KOVCLIENT_KOVSHA256_H_
