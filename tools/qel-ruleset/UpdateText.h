// The parts of a signed update text as the library divides them: the body,
// one whitespace separator, the signature token in hexadecimal, and
// optional trailing whitespace.  Used to explain a refusal; whether an
// update is accepted is always the library's own check.
#ifndef TOOLS_QEL_RULESET_UPDATETEXT_H_
#define TOOLS_QEL_RULESET_UPDATETEXT_H_

#include <stddef.h>

#include <string>

namespace qelruleset {

class UpdateText {
public:
    enum Split {
        kSplit,
        kNoToken,      // empty, or only whitespace
        kNoSeparator,  // no whitespace before the last word
    };

    // Refers to `text`, which must outlive the instance.
    explicit UpdateText(const std::string& text);

    Split split() const { return split_; }
    // With kSplit: the signed bytes, and the token.
    std::string body() const;
    std::string token() const;

    // Why the token cannot be a signature of an RSA key of `keyBytes`
    // bytes; empty when it has the form of one.
    static std::string tokenProblem(const std::string& token, size_t keyBytes);

    // Whether `token`, the last word of a text, is the end of a JSON text
    // (it holds a bracket, brace or quote, which no signature does) rather
    // than a signature.
    static bool endsJson(const std::string& token);

    // The whitespace of the format: space, tab, form feed, vertical tab,
    // line feed and carriage return, whatever the locale.
    static bool isSpace(char c);

private:
    const std::string& text_;
    Split split_;
    size_t separator_;
    size_t tokenEnd_;
};

}  // namespace qelruleset

#endif  // TOOLS_QEL_RULESET_UPDATETEXT_H_
