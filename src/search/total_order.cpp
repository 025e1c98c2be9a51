/*
 * Turns each float's bits into a signed integer whose ordinary order is the total order, then
 * compares those integers.
 */
#include "search/total_order.hpp"

#include <bit>
#include <cstdint>

namespace velto::search {

int total_order_compare(double a, double b) {
  auto key = [](double d) {
    const auto bits = std::bit_cast<std::int64_t>(d);
    // A negative value has all bits but the sign flipped, which reverses the order of negatives:
    // -0.0 becomes -1, just below +0.0 at 0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  const auto ka = key(a), kb = key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

int total_order_compare(float a, float b) {
  auto key = [](float f) {
    const auto bits = std::bit_cast<std::int32_t>(f);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  };
  const auto ka = key(a), kb = key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

}  // namespace velto::search
