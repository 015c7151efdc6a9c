#pragma once

#include <atomic>
#include <cstddef>

namespace tovara {

// How many clouds fed to a front end have not yet reached the sync worker: being decoded and
// filtered, or queued for the filtering. While any is, the samples they may need are kept.
class CloudsInFlight {
 public:
  void fed() { count_.fetch_add(1, std::memory_order_acq_rel); }
  // Called after the cloud was handed on (or dropped), so that a count of zero means that every
  // cloud fed before it can be received.
  void passed() { count_.fetch_sub(1, std::memory_order_acq_rel); }
  bool any() const { return count_.load(std::memory_order_acquire) > 0; }

 private:
  std::atomic<std::size_t> count_{0};
};

}  // namespace tovara
