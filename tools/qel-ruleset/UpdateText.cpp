/*
 * Splits a text from its end: trailing whitespace is dropped, the last word becomes the token, and
 * the character before it the separator. The constructor records only offsets, from which body and
 * token cut copies. The static helpers judge a token's form without an instance.
 */
#include "UpdateText.h"

namespace qelruleset {

namespace {

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

}  // namespace

UpdateText::UpdateText(const std::string& text)
    : text_(text), split_(kNoToken), separator_(0), tokenEnd_(0) {
    size_t end = text.size();
    while (end > 0 && isSpace(text[end - 1])) {
        --end;
    }
    if (end == 0) {
        return;
    }
    size_t start = end - 1;
    while (start > 0 && !isSpace(text[start - 1])) {
        --start;
    }
    if (start == 0) {
        split_ = kNoSeparator;
        return;
    }
    split_ = kSplit;
    // Just one character is the separator; earlier whitespace stays in the body. For "ab\n\nFF\n",
    // end is 6, start 4 and separator_ 3, so the body is "ab\n".
    separator_ = start - 1;
    tokenEnd_ = end;
}

std::string UpdateText::body() const {
    return split_ == kSplit ? text_.substr(0, separator_) : std::string();
}

std::string UpdateText::token() const {
    return split_ == kSplit ? text_.substr(separator_ + 1, tokenEnd_ - separator_ - 1)
                            : std::string();
}

std::string UpdateText::tokenProblem(const std::string& token, size_t keyBytes) {
    for (size_t i = 0; i < token.size(); ++i) {
        if (!isHexDigit(token[i])) {
            return "character " + std::to_string(i + 1) + " of the signature is not a "
                   "hexadecimal digit";
        }
    }
    // Tested before the size, since halving rounds down: 513 digits would otherwise pass as 256
    // bytes.
    if (token.size() % 2 != 0) {
        return "the signature has an odd number of hexadecimal digits (" +
               std::to_string(token.size()) + ")";
    }
    if (token.size() / 2 != keyBytes) {
        return "the signature has " + std::to_string(token.size() / 2) + " bytes, not " +
               std::to_string(keyBytes);
    }
    return std::string();
}

bool UpdateText::endsJson(const std::string& token) {
    return token.find_first_of("{}[]\"") != std::string::npos;
}

bool UpdateText::isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\n' || c == '\r';
}

}  // namespace qelruleset
