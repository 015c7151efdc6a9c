// Replays a synthetic sequence through the front end and registration in lockstep (feed a
// scan with the IMU samples up to its end, wait until it is registered), with one section
// timer over the whole run, and prints the timer's report and the time per scan.
//
// Registration is called as the pipeline's register_processed_cloud calls it, but with the
// driver's own timer: the pipeline times each frame in the frame's copy of the front end's
// timer, which goes away with the frame.
//
// With --gap-ms N the driver idles N milliseconds after each scan's registration, as the
// engine does behind a real sensor: the pool's workers fall asleep and the caches go cold.
//
//   ostrel_stage_breakdown [--gap-ms N] SEQUENCE [CONFIG]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "imu_init_window.hpp"
#include "ostrel_config/default_config.hpp"
#include "ostrel_config/loader.hpp"
#include "ostrel_core/channel.hpp"
#include "ostrel_core/pool.hpp"
#include "ostrel_core/runtime_evaluator.hpp"
#include "ostrel_metal/buffer.hpp"
#include "ostrel_reg/pipeline/pipeline.hpp"
#include "sequence_file.hpp"
#include "vimble/compile.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ostrel_reg::pipeline::FrontEnd;
using ostrel_reg::pipeline::Pipeline;

ostrel_core::LioConfig load_config(const char* path) {
  vimble::Evaluated defaults = vimble::compile_code(ostrel_core::config::default_config_text());
  vimble::Evaluated user = path != nullptr ? vimble::compile_file(path) : vimble::compile_code("");
  return ostrel_core::config::ast_to_config(std::move(defaults), std::move(user));
}

// CPU seconds of the whole process so far: the driver's threads and the pool's workers.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  const std::size_t above = std::min(below + 1, values.size() - 1);
  return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
}

class Replay {
 public:
  Replay(const ostrel_bench::SequenceFile& sequence, const ostrel_core::LioConfig& config,
         std::chrono::milliseconds gap)
      : sequence_(sequence),
        gap_(gap),
        pipeline_(config),
        init_(pipeline_.build_init_callback()),
        window_length_(config.node.initial_imu_window) {
    auto [sender, receiver] = ostrel_core::channel<ostrel_reg::registration::ReadyToken>();
    ready_.emplace(std::move(sender));
    front_end_.emplace(pipeline_.create_tovara(std::move(receiver)));
    ready_->send({});  // the processing thread's first token
  }

  // Feeds and registers every scan; false when a scan's frame never came.
  bool run() {
    const double cpu_start = process_cpu_seconds();
    for (std::size_t scan = 0; scan < sequence_.scan_count(); ++scan) {
      feed_imu_beyond(sequence_.scan_end_ns(scan));
      ostrel_core::PointCloudMessage cloud = sequence_.cloud(scan);
      const Clock::time_point fed = Clock::now();
      front_end_->tovara.add_pointcloud(std::move(cloud));
      ostrel_core::TryRecv<tovara::ProcessedCloud> frame = front_end_->frames.recv_timeout(std::chrono::seconds(60));
      if (!frame.has_item()) {
        std::fprintf(stderr, "scan %zu: no frame from the front end\n", scan);
        return false;
      }
      register_frame(*frame.item);
      if (!frame.item->insert_only) {
        latencies_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - fed).count());
      }
      last_front_end_timing_ = std::move(frame.item->timing);
      if (gap_.count() > 0) std::this_thread::sleep_for(gap_);
    }
    cpu_per_scan_ms_ = 1e3 * (process_cpu_seconds() - cpu_start) / static_cast<double>(sequence_.scan_count());
    return true;
  }

  void report() {
    // The front end's sections: the filtering thread and the deskew through the sync worker's
    // record (cumulative), the IMU intake from the front end itself.
    timer_.merge(last_front_end_timing_);
    timer_.merge(front_end_->tovara.timing());
    std::printf("%s\n", timer_.render().c_str());
    // From handing the cloud to the front end until its registration is done, for the scans
    // that are registered (not the first, insert-only ones).
    std::printf("lockstep scans=%zu median_ms=%.3f p95_ms=%.3f cpu_ms_per_scan=%.2f\n", latencies_ms_.size(),
                percentile(latencies_ms_, 0.5), percentile(latencies_ms_, 0.95), cpu_per_scan_ms_);
  }

 private:
  void feed_imu_beyond(std::int64_t end_ns) {
    while (next_imu_ < sequence_.imu_count() && (next_imu_ == 0 || sequence_.imu_stamp_ns(next_imu_ - 1) <= end_ns)) {
      ostrel_py::ImuWindowStep step = ostrel_py::offer_imu_sample(window_, sequence_.imu(next_imu_), window_length_);
      // A refused batch opens the window again, as the handle does; an accepted one closes it.
      if (step.handover && !step.handover->empty()) {
        if ((*init_->lock())(*step.handover)) {
          for (ostrel_core::ImuMessage& held : ostrel_py::close_imu_window(window_)) step.forward.push_back(std::move(held));
        } else {
          ostrel_py::reopen_imu_window(window_);
        }
      }
      for (ostrel_core::ImuMessage& sample : step.forward) front_end_->tovara.add_imu(std::move(sample));
      ++next_imu_;
    }
  }

  void register_frame(tovara::ProcessedCloud& frame) {
    const ostrel_reg::registration::CloudStorage cloud{ostrel_reg::registration::CloudStorage::Metal{
        ostrel_metal::buffer::MetalBuffer::from_cloud(pipeline_.stream(), frame.points)}};
    const double time = ostrel_core::stamp_seconds(frame.timestamp_sec, frame.timestamp_nanosec);
    auto state = pipeline_.lock_state();
    state->register_and_map(frame.insert_only, frame.span, cloud, &*ready_, time, timer_, pipeline_.stream());
    // The result's state and covariances, read under the same lock as the pipeline does.
    (void)state->get_state();
    (void)state->get_odometry_covariances();
    (void)state->get_twist_covariance_6x6();
  }

  const ostrel_bench::SequenceFile& sequence_;
  std::chrono::milliseconds gap_;
  Pipeline pipeline_;
  ostrel_reg::pipeline::ImuInitCallback init_;
  double window_length_;
  ostrel_py::ImuInitWindow window_;
  std::optional<ostrel_reg::registration::ReadySender> ready_;
  std::optional<FrontEnd> front_end_;
  std::size_t next_imu_ = 0;
  ostrel_core::timing::RuntimeEvaluator timer_;
  ostrel_core::timing::RuntimeEvaluator last_front_end_timing_;
  std::vector<double> latencies_ms_;
  double cpu_per_scan_ms_ = 0.0;
};

}  // namespace

int main(int argc, char** argv) {
  std::chrono::milliseconds gap{0};
  int first = 1;
  if (argc >= 3 && std::string_view(argv[1]) == "--gap-ms") {
    char* end = nullptr;
    const long ms = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || ms < 0) {
      std::fprintf(stderr, "%s: --gap-ms takes a count of milliseconds, not '%s'\n", argv[0], argv[2]);
      return 2;
    }
    gap = std::chrono::milliseconds(ms);
    first = 3;
  }
  const int rest = argc - first;
  if (rest < 1 || rest > 2) {
    std::fprintf(stderr, "usage: %s [--gap-ms N] SEQUENCE [CONFIG]\n", argv[0]);
    return 2;
  }
  try {
    const ostrel_bench::SequenceFile sequence(argv[first]);
    const ostrel_core::LioConfig config = load_config(rest == 2 ? argv[first + 1] : nullptr);
    if (config.node.num_threads != 0) ostrel_core::pool::configure(config.node.num_threads);
    Replay replay(sequence, config, gap);
    const bool complete = replay.run();
    replay.report();
    return complete ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel_stage_breakdown: %s\n", e.what());
    return 1;
  }
}
