#include "utils/TextWords.h"

namespace qel {

namespace {

bool isBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

bool nextWord(const std::string& text, size_t& at, std::string& word) {
    while (at < text.size() && isBlank(text[at])) {
        ++at;
    }
    const size_t start = at;
    while (at < text.size() && !isBlank(text[at])) {
        ++at;
    }
    word.assign(text, start, at - start);
    return at > start;
}

}  // namespace qel
