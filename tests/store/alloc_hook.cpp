/*
 * Replaces the global new and delete so tests can make chosen allocations fail. Only allocations
 * made on a thread with an open Scope are counted. arm picks the counted allocations that fail:
 * throwing forms throw bad_alloc, nothrow forms return null. Pause stops counting on its thread
 * until it ends. Depth is per thread, but the counters are shared.
 */
#include "tests/store/alloc_hook.h"

#include <cstdlib>
#include <new>

namespace allochook {
namespace {

thread_local int depth = 0;
std::uint64_t seen = 0;
std::uint64_t first = 0;  // 0: nothing fails
std::uint64_t last = 0;
bool failed = false;

// Whether this allocation fails.
bool failNow() {
  if (depth == 0) return false;
  ++seen;
  // Every counted allocation advances seen, so counted() gives a run's total; a first of 0
  // disarms.
  if (first == 0 || seen < first || seen > last) return false;
  failed = true;
  return true;
}

void* allocate(std::size_t size) {
  // A zero-size request asks malloc for 1 byte, so a null result from malloc(0) is not taken as a
  // failure.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void arm(std::uint64_t failAt, std::uint64_t count) {
  seen = 0;
  failed = false;
  first = failAt;
  // arm(3, 2) fails allocations 3 and 4; kForGood or a wrapping sum fails every allocation from
  // failAt on.
  last = count == kForGood || failAt + count < failAt ? UINT64_MAX : failAt + count - 1;
}

void disarm() {
  first = 0;
}

std::uint64_t counted() {
  return seen;
}

bool fired() {
  return failed;
}

Scope::Scope() {
  ++depth;
}

Scope::~Scope() {
  --depth;
}

Pause::Pause() : depth_(depth) {
  depth = 0;
}

Pause::~Pause() {
  depth = depth_;
}

}  // namespace allochook

void* operator new(std::size_t size) {
  void* p = allochook::failNow() ? nullptr : allochook::allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* operator new[](std::size_t size) {
  void* p = allochook::failNow() ? nullptr : allochook::allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allochook::failNow() ? nullptr : allochook::allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allochook::failNow() ? nullptr : allochook::allocate(size);
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete[](void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
