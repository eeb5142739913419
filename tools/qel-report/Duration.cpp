#include "Duration.h"

namespace qelreport {

namespace {

const uint64_t kInt64MinMagnitude = uint64_t(1) << 63;

}  // namespace

// The difference of two values of 64 bits lies within 2^64 - 1 of 0, so its
// magnitude, computed modulo 2^64 on the unsigned values, is exact.
Duration::Duration(int64_t start, int64_t end)
    : negative_(end < start),
      magnitude_(end < start ? static_cast<uint64_t>(start) - static_cast<uint64_t>(end)
                             : static_cast<uint64_t>(end) - static_cast<uint64_t>(start)) {}

std::string Duration::text() const {
    return (negative_ ? "-" : "") + std::to_string(magnitude_);
}

Json::Value Duration::json() const {
    if (!negative_) {
        return Json::Value(static_cast<Json::UInt64>(magnitude_));
    }
    if (magnitude_ == kInt64MinMagnitude) {
        return Json::Value(static_cast<Json::Int64>(INT64_MIN));
    }
    if (magnitude_ < kInt64MinMagnitude) {
        return Json::Value(-static_cast<Json::Int64>(magnitude_));
    }
    return Json::Value(-static_cast<double>(magnitude_));
}

}  // namespace qelreport
