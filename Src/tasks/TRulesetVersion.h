// The rule-set version that a signed update body may carry, and the rule
// that keeps a device from taking a replayed or older rule set.
#ifndef QEL_TASKS_TRULESETVERSION_H_
#define QEL_TASKS_TRULESETVERSION_H_

#include <stdint.h>

#include <string>

#include <json/value.h>

namespace qel {

// The signed version of one update body.  The service delivers every update
// under a version of its own choosing, outside the signature; a body may
// also carry its version inside the signed JSON object, as the member
// "version" beside "tasks".  Only a signed version lets the device tell a
// replayed old rule set from a new one.  What a replay is judged by is the
// signed floor: the highest signed version of a rule set the device
// stored, never a number the service chose.
//
// A plain value; the static operations keep no state, so threads may use
// them at once.
class TRulesetVersion {
public:
    // Whether a body without a signed version is taken.  The library's
    // default comes from the build setting QEL_REQUIRE_SIGNED_VERSION.
    enum Policy {
        kSignedVersionOptional,
        kSignedVersionRequired,
    };
    static Policy defaultPolicy();

    // What the member "version" of a parsed body holds.
    enum Member {
        kAbsent,
        kValid,
        // Present, but not an unsigned 32-bit integer written as one (a
        // string, a fraction, a negative number, a number above 2^32 - 1).
        kInvalid,
    };

    TRulesetVersion() : present(false), value(0) {}

    // Reads the member "version" of `body` into `signedVersion`; with
    // kInvalid or kAbsent, `signedVersion` is left empty.  A body that is
    // no object has no member.
    static Member readMember(const Json::Value& body, TRulesetVersion& signedVersion);

    // Whether an update body with this signed version, delivered under
    // `delivered`, may replace the rule set of a device whose signed floor
    // is `signedFloor`, under `policy`.  Once the floor is above 0 a body
    // without a signed version is refused whatever the policy.  False with
    // the reason, naming the numbers, in `reason`.
    bool admits(Policy policy, uint32_t delivered, uint32_t signedFloor,
                std::string& reason) const;

    // The floor `signedFloor` would become if this body were stored.
    uint32_t raisedFloor(uint32_t signedFloor) const {
        return present && value > signedFloor ? value : signedFloor;
    }

    // Reads the stored text form of a signed floor: decimal digits only,
    // at most 4294967295.  False (and `value` untouched) for anything else.
    static bool parseFloor(const std::string& text, uint32_t& value);
    // The stored text form of `value`.
    static std::string floorText(uint32_t value);

    // Whether the body carried a valid signed version, and which.
    bool present;
    uint32_t value;
};

}  // namespace qel

#endif  // QEL_TASKS_TRULESETVERSION_H_
