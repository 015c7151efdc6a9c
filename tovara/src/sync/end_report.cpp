/*
 * Keeps one snapshot of what the merge still holds and logs it at most once, either when the front
 * end ends or from the exit-report callback. note overwrites the snapshot under the mutex. Both
 * tell paths take the same mutex and call the private tell, whose told flag makes any later call
 * do nothing. The registration is declared last, so it is destroyed first and its callback cannot
 * run on a half-destroyed object.
 */
#include "end_report.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "log_target.hpp"
#include "ostrel_core/log.hpp"

namespace tovara {

namespace log = ostrel_core::log;

// The callback captures this and runs the same locked tell as the public one, so an exit report
// and an end-of-front-end report can never both print.
EndReport::EndReport(std::shared_ptr<const ImuIntakeCounts> imu_intake)
    : imu_intake_(std::move(imu_intake)), exit_report_([this] {
        const std::lock_guard lock(mutex_);
        tell(waiting_);
      }) {}

void EndReport::note(std::size_t scans, std::size_t being_judged, Waits head_waits, std::optional<double> latest_imu) {
  const std::lock_guard lock(mutex_);
  waiting_.scans = scans;
  waiting_.judged_clouds = being_judged;
  waiting_.head_waits = head_waits;
  waiting_.latest_imu = latest_imu;
}

void EndReport::tell() {
  const std::lock_guard lock(mutex_);
  tell(waiting_);
}

void EndReport::tell(Waiting& waiting) const {
  // With no scan waiting nothing is said and told stays false, so a later note that has scans can
  // still be reported.
  if (waiting.told || waiting.scans == 0) return;
  waiting.told = true;
  // judged_clouds counts a subset of scans. For example, 5 scans of which 2 are being judged
  // leaves 3 waiting for samples.
  const std::size_t for_samples = waiting.scans - waiting.judged_clouds;
  const std::string what = waiting.latest_imu ? fmt::format("the latest IMU sample is stamped {:.3f} s", *waiting.latest_imu)
                                              : imu_intake_->describe_none_arrived();
  // The last scan of a stream that ends waits for the sample after it, as a rule.
  const auto level = waiting.scans > 1 || !waiting.latest_imu ? log::Level::Warn : log::Level::Info;
  if (for_samples > 0) {
    const char* stream = waiting.head_waits == Waits::Odometry ? "odometry samples"
                         : waiting.head_waits == Waits::Both   ? "IMU and odometry samples"
                                                               : "IMU samples";
    log::log(level, kLogTarget, "{} scan{} still waiting for {} when the front end ended; {}", for_samples,
             for_samples == 1 ? " was" : "s were", stream, what);
  }
  if (waiting.judged_clouds > 0) {
    log::warn(kLogTarget,
              "{} scan{} not registered: {} stamp{} still waited for the cloud after {} to tell a glitch from a jump when "
              "the front end ended",
              waiting.judged_clouds, waiting.judged_clouds == 1 ? " was" : "s were",
              waiting.judged_clouds == 1 ? "its" : "their", waiting.judged_clouds == 1 ? "" : "s",
              waiting.judged_clouds == 1 ? "it" : "them");
  }
}

}  // namespace tovara
