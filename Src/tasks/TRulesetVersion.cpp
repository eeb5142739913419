#include "tasks/TRulesetVersion.h"

#include <stdint.h>

#include "tasks/TTask.h"

#ifndef QEL_REQUIRE_SIGNED_VERSION
#define QEL_REQUIRE_SIGNED_VERSION 0
#endif

namespace qel {

TRulesetVersion::Policy TRulesetVersion::defaultPolicy() {
    return QEL_REQUIRE_SIGNED_VERSION ? kSignedVersionRequired : kSignedVersionOptional;
}

TRulesetVersion::Member TRulesetVersion::readMember(const Json::Value& body,
                                                    TRulesetVersion& signedVersion) {
    signedVersion = TRulesetVersion();
    if (!body.isObject()) {
        return kAbsent;
    }
    const Json::Value* member = TTask::findMember(body, "version");
    if (member == nullptr) {
        return kAbsent;
    }
    // Only an integer literal counts: the reader also calls 5.0 and 5e0
    // integral, but a signer that writes those does not write versions.
    const bool integer = member->type() == Json::intValue || member->type() == Json::uintValue;
    if (!integer || !member->isUInt()) {
        return kInvalid;
    }
    signedVersion.present = true;
    signedVersion.value = member->asUInt();
    return kValid;
}

bool TRulesetVersion::admits(Policy policy, uint32_t delivered, uint32_t signedFloor,
                             std::string& reason) const {
    if (!present) {
        // A device that once stored a signed version would otherwise take
        // any unversioned rule set ever signed, under any number.
        if (signedFloor > 0) {
            reason = "no signed version, and the stored rule set is signed with version " +
                     std::to_string(signedFloor);
            return false;
        }
        if (policy == kSignedVersionRequired) {
            reason = "no signed version (delivered as version " + std::to_string(delivered) +
                     "), and this build requires one";
            return false;
        }
        return true;
    }
    if (value != delivered) {
        reason = "signed version " + std::to_string(value) + " differs from the delivered version " +
                 std::to_string(delivered);
        return false;
    }
    // The same version again is taken: the service may hand the same rule
    // set twice.
    if (value < signedFloor) {
        reason = "signed version " + std::to_string(value) +
                 " is lower than the stored signed version " + std::to_string(signedFloor);
        return false;
    }
    return true;
}

bool TRulesetVersion::parseFloor(const std::string& text, uint32_t& value) {
    if (text.empty()) {
        return false;
    }
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(c - '0');
        if (number > UINT32_MAX) {
            return false;
        }
    }
    value = static_cast<uint32_t>(number);
    return true;
}

std::string TRulesetVersion::floorText(uint32_t value) {
    return std::to_string(value);
}

}  // namespace qel
