#pragma once

#include <memory>

#include "clouds_in_flight.hpp"
#include "ostrel_core/channel.hpp"
#include "ostrel_core/parameters.hpp"
#include "ostrel_core/room.hpp"
#include "tovara/filtered_cloud.hpp"
#include "tovara/scan_message.hpp"

namespace tovara {

// Body of the filtering thread: decodes each queued cloud by `settings.lidar_vendor`, filters
// and downsamples it, and passes it on, one cloud at a time in arrival order; `in_flight`
// counts each cloud as passed once it is handed on or dropped. A cloud that fails or is
// filtered out is logged and skipped, and gives its place in `intake` back (one handed on keeps
// it: the sync worker gives it back). Returns when the cloud queue is closed and drained, or
// when the sync worker has gone; the filtered-cloud queue closes as it returns.
void filter_thread_main(ostrel_core::PreprocessingParameters settings, ostrel_core::Receiver<ScanMessage> clouds,
                        ostrel_core::Sender<FilteredCloud> filtered, std::shared_ptr<CloudsInFlight> in_flight,
                        std::shared_ptr<ostrel_core::Room> intake);

}  // namespace tovara
