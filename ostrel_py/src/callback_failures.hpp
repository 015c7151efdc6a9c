#pragma once

#include <cstddef>
#include <cstdint>

// The exceptions that a handle's result callback raises. A callback that fails on every scan
// would print a traceback per scan; instead the first is logged with its traceback, and later
// ones are counted into rate-limited lines ("… (N such since the last line)"). What no line
// has told when delivery ends is told then.
namespace ostrel_py {

class CallbackFailures {
 public:
  CallbackFailures() = default;
  CallbackFailures(const CallbackFailures&) = delete;
  CallbackFailures& operator=(const CallbackFailures&) = delete;
  // Tells the raises that no line has reported yet.
  ~CallbackFailures();

  // With the interpreter lock held and the exception the callback raised for the result of
  // `scan_id` pending: logs it (or counts it) and clears it.
  void raised(std::uint64_t scan_id);

 private:
  bool first_told_ = false;
  std::size_t untold_ = 0;          // raises since the last line
  std::uint64_t last_scan_id_ = 0;  // of the latest raise
};

}  // namespace ostrel_py
