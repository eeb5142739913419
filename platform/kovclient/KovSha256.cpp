/*
 * Computes SHA-256 digests as uppercase hex text, from data in memory or from a regular file read
 * in pieces. Both helpers feed a hashing object through update and end it with finish, which
 * delivers the text. One flag carries failure through the object: once an OpenSSL step fails,
 * later calls do nothing and return false. An object serves for one digest, since finish clears
 * the flag even on success.
 */
#include "KovSha256.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "KovErrorText.h"

namespace kov {

namespace {

const std::size_t kFileChunk = 64 * 1024;

std::string toHex(const unsigned char* bytes, unsigned int size) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

// Closes a descriptor when the scope ends.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()), ok_(false) {
    // The null test comes first, so a failed allocation never reaches OpenSSL and shows up as
    // false from update and finish.
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_);
}

bool Sha256::update(const void* data, std::size_t size) {
    // Empty input is skipped, so data may be null when size is 0; the digest is the same.
    if (ok_ && size > 0) {
        ok_ = EVP_DigestUpdate(context_, data, size) == 1;
    }
    return ok_;
}

bool Sha256::finish(std::string& hex) {
    if (!ok_) {
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ok_ = EVP_DigestFinal_ex(context_, digest, &size) == 1;
    if (!ok_) {
        return false;
    }
    hex = toHex(digest, size);
    // Final leaves the context unusable until it is initialised again.
    ok_ = false;
    return true;
}

bool sha256Hex(const std::string& data, std::string& hex) {
    Sha256 sha;
    return sha.update(data.data(), data.size()) && sha.finish(hex);
}

bool sha256File(const std::string& path, std::string& hex, std::string& error) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it makes no
    // difference to regular files.
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0) {
        error = errorText(errno);
        return false;
    }
    struct stat info;
    // Asks about the open descriptor, not the path, so the file checked is the one read even if
    // the path is replaced meanwhile.
    if (::fstat(file.fd, &info) != 0) {
        error = errorText(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "not a regular file";
        return false;
    }
    Sha256 sha;
    std::vector<char> buffer(kFileChunk);
    for (;;) {
        ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errorText(errno);
            return false;
        }
        if (n == 0) {
            break;
        }
        // Only the n bytes just read are hashed, since a read may fill less than the buffer.
        if (!sha.update(buffer.data(), static_cast<std::size_t>(n))) {
            error = "SHA-256 failed";
            return false;
        }
    }
    if (!sha.finish(hex)) {
        error = "SHA-256 failed";
        return false;
    }
    return true;
}

}  // namespace kov
