/*
 * Checks signed 64-bit addition and multiplication, and the unsigned offset helpers, at the edges
 * of their ranges. The signed functions return a value with an ok flag, while the offset functions
 * return an empty optional on failure.
 */
#include "overflow/overflow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Overflow, Add) {
    struct Case {
        int64_t a, b, sum;
        bool ok;
    } cases[] = {
        {1, 2, 3, true},       {kMax, 0, kMax, true},  {kMax, 1, kMin, false}, {kMin, -1, kMax, false},
        {kMin, kMax, -1, true}, {-5, 3, -2, true},     {kMax - 10, 10, kMax, true}, {0, kMin, kMin, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
        auto r = overflow::Add(c.a, c.b);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.value, c.sum);
    }
}

TEST(Overflow, Mul) {
    struct Case {
        int64_t a, b;
        bool ok;
        int64_t product;
    } cases[] = {
        {0, kMax, true, 0},          {kMin, 0, true, 0},       {3, 4, true, 12},
        {-3, 4, true, -12},          {-3, -4, true, 12},       {kMax, 2, false, -2},
        {kMin, -1, false, kMin},     {-1, kMin, false, kMin},  {kMax, -1, true, -kMax},
        {1LL << 32, 1LL << 31, false, 0}, {1LL << 31, 1LL << 31, true, 1LL << 62}, {64, 0xFFFF, true, 64 * 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " * " + std::to_string(c.b));
        auto r = overflow::Mul(c.a, c.b);
        EXPECT_EQ(r.ok, c.ok);
        // The product is compared only on success, so the values listed in failing rows are not
        // checked.
        if (c.ok) {
            EXPECT_EQ(r.value, c.product);
        }
    }
}

TEST(Overflow, OffsetsStayWithinWhatAFileOffsetHolds) {
    constexpr uint64_t kTop = overflow::kMaxFileOffset;
    struct Case {
        uint64_t a, b;
        // An empty optional means the result, or one of the operands, lies beyond kTop.
        std::optional<uint64_t> sum, product;
    } cases[] = {
        {3, 4, 7, 12},
        {kTop, 0, kTop, 0},
        {kTop, 1, std::nullopt, kTop},
        {kTop + 1, 0, std::nullopt, std::nullopt},  // an operand beyond a file offset fails even times 0
        {UINT64_MAX, 1, std::nullopt, std::nullopt},
        {1ULL << 32, 1ULL << 31, (1ULL << 32) + (1ULL << 31), std::nullopt},
        {1ULL << 31, 1ULL << 31, 1ULL << 32, 1ULL << 62},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
        EXPECT_EQ(overflow::AddOffsets(c.a, c.b), c.sum);
        EXPECT_EQ(overflow::MulOffsets(c.a, c.b), c.product);
    }
    // The arguments are start, length and limit. An end equal to the limit is allowed, as 10 + 5 =
    // 15, but a start past it fails even with length 0. Unchecked, 10 + UINT64_MAX would wrap to 9
    // and seem to fit.
    EXPECT_TRUE(overflow::Within(10, 5, 15));
    EXPECT_FALSE(overflow::Within(10, 6, 15));
    EXPECT_FALSE(overflow::Within(16, 0, 15));
    EXPECT_FALSE(overflow::Within(10, UINT64_MAX, 15));  // no wrap-around
}

}  // namespace
