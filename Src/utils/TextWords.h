#ifndef QEL_UTILS_TEXTWORDS_H_
#define QEL_UTILS_TEXTWORDS_H_

#include <stddef.h>

#include <string>

namespace qel {

// Reads the word of `text` that starts at or after `at` into `word`, as a
// stream's extraction of a string does: white space (blank, tab, line feed,
// vertical tab, form feed, carriage return) skipped before it and ending it.
// `at` then follows the word.  False, with `word` empty, when none is left.
bool nextWord(const std::string& text, size_t& at, std::string& word);

}  // namespace qel

#endif  // QEL_UTILS_TEXTWORDS_H_
