/*
 * Checks that random strings have the requested length, use only the 62 characters of the alphabet
 * and differ between draws.
 */
#include "random/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(Random, CharactersFromTheAlphabet) {
    rng::Seed();
    const std::string alphabet = rng::kAlphabet;
    ASSERT_EQ(alphabet.size(), 62u);
    EXPECT_EQ(rng::GetRandomString(0), "");
    std::string five = rng::GetRandomString(5);
    ASSERT_EQ(five.size(), 5u);
    for (char c : five) EXPECT_NE(alphabet.find(c), std::string::npos) << c;

    // Every character turns up in a long enough draw.
    std::string many = rng::GetRandomString(20000);
    std::set<char> seen(many.begin(), many.end());
    // An even draw gives each character about 322 of the 20000 places.
    EXPECT_EQ(seen.size(), 62u);
    EXPECT_NE(rng::GetRandomString(16), rng::GetRandomString(16));
}
