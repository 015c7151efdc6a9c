#pragma once

#include <cstdint>
#include <functional>

// What must be told when the process ends, at the latest: counts that a rate limit held back,
// scans still waiting. An owner registers a report for its lifetime; the exit hook of the
// Python module runs every report still registered, because a handle alive at the exit of the
// interpreter is never dropped and its threads end without a word.
namespace ostrel_core::exit_reports {

// Registers `report` until destroyed. The report may run on another thread than its owner's, at
// most until the registration's destructor returns (which waits for a report in progress); it
// must therefore only touch what is safe to touch from there.
class Registration {
 public:
  explicit Registration(std::function<void()> report);
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  std::uint64_t id_;
};

// Runs every report still registered, in the order of registration. Never throws; a report that
// fails is passed over.
void run_all() noexcept;

}  // namespace ostrel_core::exit_reports
