#include "KovErrorText.h"

#include <string.h>

namespace kov {

namespace {

// strerror_r comes in two forms; each overload takes the result of one.
[[maybe_unused]] std::string fromResult(char* text, const char*) {
    return text;
}

[[maybe_unused]] std::string fromResult(int rc, const char* buffer) {
    return rc == 0 ? std::string(buffer) : std::string();
}

}  // namespace

std::string errorText(int error) {
    char buffer[128] = "";
    std::string text = fromResult(strerror_r(error, buffer, sizeof(buffer)), buffer);
    return text.empty() ? "error " + std::to_string(error) : text;
}

}  // namespace kov
