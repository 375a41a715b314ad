// Limits of the Arrow/NumPy side: every offset is int32 and the batch
// drivers take at most INT32_MAX items. Pure C++ (no Python), so that the
// checks can be exercised without building inputs of 2^31 elements; the
// exceptions become OverflowError at the call boundary.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace pyext {

constexpr std::uint64_t INT32_LIMIT = 2147483647u;

constexpr const char* BATCH_LIMIT_MESSAGE = "Number of items exceeds int32 limits";
constexpr const char* FRAGMENTS_LIMIT_MESSAGE = "Number of fragments exceeds int32 limits for Arrow offsets";
constexpr const char* FORMULAS_LIMIT_MESSAGE = "Number of formulas exceeds int32 limits for Arrow offsets";
constexpr const char* KEPT_FRAGMENTS_LIMIT_MESSAGE = "Number of kept fragments exceeds int32 limits for Arrow offsets";
constexpr const char* STRING_LENGTH_LIMIT_MESSAGE = "Total string length exceeds int32 limits for Arrow offsets";

inline void require_int32_count(std::uint64_t count, const char* message) {
    if (count > INT32_LIMIT) throw std::overflow_error(message);
}

// Refuses a batch the drivers cannot count.
inline void require_batch_size(std::uint64_t items) { require_int32_count(items, BATCH_LIMIT_MESSAGE); }

}  // namespace pyext
