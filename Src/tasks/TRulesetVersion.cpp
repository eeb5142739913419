#include "tasks/TRulesetVersion.h"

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

bool TRulesetVersion::admits(Policy policy, uint32_t delivered, uint32_t stored,
                             std::string& reason) const {
    if (!present) {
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
    if (value < stored) {
        reason = "signed version " + std::to_string(value) + " is lower than the stored version " +
                 std::to_string(stored);
        return false;
    }
    return true;
}

}  // namespace qel
