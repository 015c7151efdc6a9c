#pragma once

#include <cstddef>

#include "ostrel_core/channel.hpp"
#include "ostrel_core/messages.hpp"
#include "tovara/filtered_cloud.hpp"
#include "tovara/processed_cloud.hpp"
#include "tovara/registration_link.hpp"

namespace tovara {

// The queues of the sync worker.
struct SyncWorkerLinks {
  // First member, so that it is the last one released: once the frame queue reports closed,
  // the worker has let go of everything else, the undistort callable included.
  ostrel_core::Sender<ProcessedCloud> frames;
  ostrel_core::Receiver<FilteredCloud> filtered;
  ostrel_core::Receiver<ostrel_core::ImuMessage> imu;
  ostrel_core::Receiver<ostrel_core::OdometryMessage> odometry;
  ostrel_core::Receiver<ReadyToken> ready_for_next;
};

struct SyncWorkerSettings {
  double gravity = 9.81;                    // m/s², for the deskew driver
  std::size_t initial_scan_accumulate = 0;  // clouds sent at once as insert-only frames
  bool as_sync = false;                     // collect IMU samples without waiting for them
};

// Body of the sync worker thread. Sends the first `initial_scan_accumulate` filtered clouds
// as insert-only frames; then, for every further cloud, collects the IMU and odometry samples
// of its span, takes one ready token, deskews it through `undistort` and sends the frame.
// Returns when an input it waits on is closed, when the token wait fails or when a frame
// cannot be sent; the frame queue then closes.
void sync_thread_main(SyncWorkerLinks links, SyncWorkerSettings settings, UndistortCallback undistort);

}  // namespace tovara
