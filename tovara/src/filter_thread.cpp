#include "filter_thread.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "log_target.hpp"
#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/runtime_evaluator.hpp"
#include "ostrel_core/vendor_points.hpp"
#include "tovara/cloud_decoding.hpp"

namespace tovara {

namespace {

constexpr const char* kSection = "filter_downsample";

struct DecodeOutcome {
  std::optional<DecodedCloud> cloud;
  std::optional<std::string> error;
};

DecodeOutcome decode(ostrel_core::PointCloudMessage message, const ostrel_core::PreprocessingParameters& settings,
                     CloudScratch& scratch) {
  try {
    return {ostrel_core::dispatch_vendor(settings.lidar_vendor,
                                         [&]<ostrel_core::LidarVendor V>() {
                                           return decode_and_filter_cloud<V>(std::move(message), settings, scratch);
                                         }),
            std::nullopt};
  } catch (const ostrel_core::BrokenInvariant&) {
    throw;
  } catch (const std::exception& error) {
    // One bad cloud costs that cloud only.
    return {std::nullopt, std::string(error.what())};
  }
}

}  // namespace

void filter_thread_main(ostrel_core::PreprocessingParameters settings, ostrel_core::Receiver<ScanMessage> clouds,
                        ostrel_core::Sender<FilteredCloud> filtered, std::shared_ptr<CloudsInFlight> in_flight) {
  ostrel_core::timing::RuntimeEvaluator timing;
  CloudScratch scratch;
  while (true) {
    std::optional<ScanMessage> scan;
    try {
      scan = clouds.recv();
    } catch (const ostrel_core::Error&) {
      return;  // the front end was dropped and every queued cloud is done
    }

    // Counted as passed however this cloud ends, after it was handed on.
    struct Passed {
      CloudsInFlight& in_flight;
      ~Passed() { in_flight.passed(); }
    } passed{*in_flight};

    timing.start(kSection);
    DecodeOutcome outcome = decode(std::move(scan->message), settings, scratch);
    timing.stop(kSection);

    if (outcome.error) {
      ostrel_core::log::error(kLogTarget, "Error processing pointcloud: {}", *outcome.error);
      continue;
    }
    if (!outcome.cloud) {
      ostrel_core::log::info(kLogTarget, "Pointcloud was filtered out");
      continue;
    }
    try {
      filtered.send(FilteredCloud{std::move(*outcome.cloud), scan->scan_id, timing});
    } catch (const ostrel_core::Error& error) {
      ostrel_core::log::info(kLogTarget, "Closing filtering Thread: {}", error.what());
      return;
    }
  }
}

}  // namespace tovara
