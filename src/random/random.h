// Random alphanumeric names for temporary files.
//
// The namespace is `rng`: a namespace named `random` would clash with the C
// library's random() function.
#pragma once

#include <cstddef>
#include <string>

namespace rng {

inline constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Seeds the generator with the current time in nanoseconds since 1970. Done
// once at program start; a program that never calls it is seeded on first use.
void Seed();

// n characters drawn uniformly from the 62-character alphabet by a
// non-cryptographic generator. Not for secrets.
std::string GetRandomString(size_t n);

}  // namespace rng
