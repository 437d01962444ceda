/*
 * Builds random names from one shared Mersenne Twister; a mutex guards the generator and its
 * seeded flag, and the first draw seeds from the clock if Seed has not run.
 */
#include "random/random.h"

#include <chrono>
#include <mutex>
#include <random>

namespace rng {

namespace {

std::mutex lock;
std::mt19937_64& generator() {
    static std::mt19937_64 g;
    return g;
}
bool seeded = false;

// The caller must hold `lock`.
void seedLocked() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    generator().seed(static_cast<uint64_t>(ns));
    seeded = true;
}

}  // namespace

void Seed() {
    std::lock_guard<std::mutex> hold(lock);
    seedLocked();
}

std::string GetRandomString(size_t n) {
    std::lock_guard<std::mutex> hold(lock);
    if (!seeded) seedLocked();
    // sizeof counts the closing NUL, 63 in all, so the last index is 61.
    std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(kAlphabet[pick(generator())]);
    return out;
}

}  // namespace rng
