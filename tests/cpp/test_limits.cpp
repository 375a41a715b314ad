// The int32 limits of the Python layer, checked at their edges without
// building inputs of 2^31 elements.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "limits.hpp"

namespace {

// One check of the Python layer's limits, paired with the exact overflow_error text it must give
// when it refuses a count.
struct LimitCase {
    void (*check)(std::uint64_t);
    const char* message;
};

// Each check is wrapped as a plain one-argument function so it fits the field; the formula and
// text checks share require_int32_count and differ only in the message passed to it.
void batch(std::uint64_t n) { pyext::require_batch_size(n); }
void formulas(std::uint64_t n) { pyext::require_int32_count(n, pyext::FORMULAS_LIMIT_MESSAGE); }
void text(std::uint64_t n) { pyext::require_int32_count(n, pyext::STRING_LENGTH_LIMIT_MESSAGE); }

class Int32Limit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Int32Limit, AcceptsUpToInt32MaxAndRefusesOneMoreWithItsMessage) {
    const LimitCase& c = GetParam();
    EXPECT_NO_THROW(c.check(0));
    // 2147483647 is INT32_MAX, the largest count that must pass.
    EXPECT_NO_THROW(c.check(2147483647u));
    try {
        // 2^31 is one past INT32_MAX, so it must throw; FAIL runs only if the check returns.
        c.check(2147483648u);
        FAIL() << "no exception for 2^31";
    } catch (const std::overflow_error& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The largest 64-bit count must be refused too.
    EXPECT_THROW(c.check(UINT64_MAX), std::overflow_error);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, Int32Limit,
    ::testing::Values(LimitCase{batch, "Number of items exceeds int32 limits"},
                      LimitCase{formulas, "Number of formulas exceeds int32 limits for Arrow offsets"},
                      LimitCase{text, "Total string length exceeds int32 limits for Arrow offsets"}));

}  // namespace
