// SHA-256 digests and their text form, and the set-up of OpenSSL.  All
// functions are re-entrant.
#ifndef QEL_UTILS_SHA256_H_
#define QEL_UTILS_SHA256_H_

#include <stddef.h>

#include <string>
#include <vector>

namespace qel {

// Fills `digest` with the 32-byte SHA-256 of `data`.  Returns false (and logs
// a warning) when OpenSSL fails; `digest` then holds whatever was written.
bool genSha256(const std::string& data, std::vector<unsigned char>& digest);
// The same for the `size` bytes at `data`, which need not be a whole string.
bool genSha256(const char* data, size_t size, std::vector<unsigned char>& digest);

// Initialises OpenSSL's crypto library for the rest of the process's life:
// its state is not torn down at exit, where a cycle that still runs would
// go on using it.  Does its work at the first call only, which should come
// before any other use of OpenSSL in the process.  False (logged at the
// first call) when OpenSSL could not be initialised.
bool initCrypto();

// Upper-case hexadecimal text of `bytes`, two digits per byte, high half first.
std::string bytesToHex(const std::vector<unsigned char>& bytes);

}  // namespace qel

#endif  // QEL_UTILS_SHA256_H_
