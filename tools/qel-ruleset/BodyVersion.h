// The signed rule-set version inside a rules body: the member "version"
// beside "tasks", which the library compares with the version the service
// delivers the update under and with the version it stores.  Shared by
// qel-ruleset and kov-sim; it needs only the JSON library.
#ifndef TOOLS_QEL_RULESET_BODYVERSION_H_
#define TOOLS_QEL_RULESET_BODYVERSION_H_

#include <cstdint>
#include <string>

namespace qelruleset {

// Static operations only; safe on several threads at once.
class BodyVersion {
public:
    enum Found {
        kNone,         // a JSON object without the member
        kVersion,      // an unsigned 32-bit integer
        kNotUnsigned,  // anything else in its place; the library refuses the body
        kNoObject,     // not one JSON object, so no member can be read or written
    };

    // What the member "version" of `body` holds, read as the library reads
    // it (comments allowed, text after the first value ignored, so a whole
    // signed update text may be given).  `version` is set with kVersion.
    static Found read(const std::string& body, std::uint32_t& version);

    // `body` with the member "version": `version` written first into its
    // object, every other byte as it was; `body` itself when it already
    // carries that version.  False with a one-line reason in `error` when
    // it carries another value, or is no JSON object.
    static bool withVersion(const std::string& body, std::uint32_t version, std::string& result,
                            std::string& error);

    // Parses a decimal unsigned 32-bit number, digits only.
    static bool parseNumber(const std::string& text, std::uint32_t& version);

private:
    BodyVersion() = delete;
};

}  // namespace qelruleset

#endif  // TOOLS_QEL_RULESET_BODYVERSION_H_
