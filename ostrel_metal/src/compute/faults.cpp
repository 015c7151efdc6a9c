/*
 * Holds one test switch per device fault kind. ScopedDeviceFault turns a kind on for its lifetime,
 * lets the first granted_first requests through and refuses every later one. should_refuse is what
 * the device factories consult.
 */
#include "ostrel_metal/device_faults.hpp"

#include <array>
#include <atomic>
#include <cstddef>

#include "ostrel_core/error.hpp"

namespace ostrel_metal::compute {
namespace {

// switch_of indexes g_switches by the enumerator's value.
constexpr std::size_t kFaultKinds = 6;

struct FaultSwitch {
  std::atomic<bool> active{false};
  std::atomic<std::int64_t> grants_left{0};
};

// Trivially destructible and constant-initialised, so usable at any point of process exit.
std::array<FaultSwitch, kFaultKinds> g_switches;

FaultSwitch& switch_of(DeviceFault fault) { return g_switches[static_cast<std::size_t>(fault)]; }

}  // namespace

bool should_refuse(DeviceFault fault) {
  FaultSwitch& s = switch_of(fault);
  if (!s.active.load(std::memory_order_acquire)) return false;
  // fetch_sub returns the earlier value: with granted_first 2, calls see 2 and 1 (granted), then
  // 0, −1, … (refused).
  return s.grants_left.fetch_sub(1, std::memory_order_acq_rel) <= 0;
}

ScopedDeviceFault::ScopedDeviceFault(DeviceFault fault, std::uint32_t granted_first) : fault_(fault) {
  FaultSwitch& s = switch_of(fault);
  if (s.active.load(std::memory_order_acquire)) {
    throw ostrel_core::BrokenInvariant("a device fault of this kind is already switched on");
  }
  // The count is stored before active is released, so a reader that sees active on (acquire) also
  // sees the count.
  s.grants_left.store(granted_first, std::memory_order_release);
  s.active.store(true, std::memory_order_release);
}

// Only switches the kind off; the next constructor resets the count.
ScopedDeviceFault::~ScopedDeviceFault() { switch_of(fault_).active.store(false, std::memory_order_release); }

}  // namespace ostrel_metal::compute
