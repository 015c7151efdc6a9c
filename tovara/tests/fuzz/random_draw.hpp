#pragma once

#include <cmath>
#include <cstdint>
#include <random>

namespace tovara::fuzz {

// The fuzz's one source of chance: a case is its seed. A case may draw from more than one
// sequence of its seed (`sequence`), so that draws added to the fuzz leave the cases drawn before
// them as they were.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : random_(seed) {}
  Draw(std::uint64_t seed, std::uint64_t sequence) : random_(seed ^ (sequence * 0x9E3779B97F4A7C15ull)) {}
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(random_); }
  double log_uniform(double a, double b) { return std::exp(uniform(std::log(a), std::log(b))); }
  std::int64_t integer(std::int64_t a, std::int64_t b) { return std::uniform_int_distribution<std::int64_t>(a, b)(random_); }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }
  double sign() { return chance(0.5) ? 1.0 : -1.0; }

 private:
  std::mt19937_64 random_;
};

}  // namespace tovara::fuzz
