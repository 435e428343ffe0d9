#pragma once
// A hook on the allocations of this test program (operator new is replaced here): allocations
// made inside a Scope are counted, and once armed the n-th counted one fails (std::bad_alloc, or
// null for the nothrow forms), and with it the next `count - 1` (for good: every later one).

#include <cstdint>

namespace allochook {

inline constexpr std::uint64_t kForGood = UINT64_MAX;

// Counts from 0 again; the `failAt`-th counted allocation (1-based) and the `count - 1` after it
// fail. failAt 0: nothing fails, allocations are only counted.
void arm(std::uint64_t failAt, std::uint64_t count);
void disarm();
std::uint64_t counted();
// Whether an armed failure happened.
bool fired();

// Allocations are counted (and may fail) while a Scope lives.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// Allocations are not counted while a Pause lives, inside a Scope too (the test's own file
// system, which stands for the system's calls).
class Pause {
 public:
  Pause();
  ~Pause();
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;

 private:
  int depth_;
};

}  // namespace allochook
