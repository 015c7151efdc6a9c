#include "callback_failures.hpp"

#include <utility>

#include "ostrel_core/log.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "python_error.hpp"

namespace ostrel_py {

namespace {

namespace log = ostrel_core::log;
constexpr const char* kTarget = "ostrel_py";
constexpr const char* kDebounceKey = "odometry_callback_raised";

}  // namespace

void CallbackFailures::raised(std::uint64_t scan_id) {
  FetchedError error = fetch_error();
  // Asked every time, the first included, so that the interval runs from the last line.
  const bool may_log = ostrel_core::log_debouncer::should_log_once_default(kDebounceKey);
  if (!first_told_) {
    // Every handle tells its callback's first failure whole, whatever another handle logged.
    first_told_ = true;
    log::error(kTarget, "odometry callback raised for scan {}: {}", scan_id, describe(error));
    print_to_stderr(std::move(error));
    return;
  }
  ++untold_;
  last_scan_id_ = scan_id;
  if (!may_log) return;
  log::error(kTarget, "odometry callback raised for scan {}: {} ({} such since the last line)", scan_id,
             describe(error), std::exchange(untold_, 0));
}

CallbackFailures::~CallbackFailures() {
  if (untold_ == 0) return;
  try {
    log::error(kTarget, "odometry callback raised {} more {} since the last line, the last for scan {}", untold_,
               untold_ == 1 ? "time" : "times", last_scan_id_);
  } catch (...) {
    // A line that cannot be formatted must not end the thread that drops this.
  }
}

}  // namespace ostrel_py
