#pragma once

#include <cstddef>
#include <memory>

#include "clouds_in_flight.hpp"
#include "ostrel_core/channel.hpp"
#include "ostrel_core/doorbell.hpp"
#include "ostrel_core/room.hpp"
#include "tovara/imu_intake_counts.hpp"
#include "ostrel_core/messages.hpp"
#include "tovara/filtered_cloud.hpp"
#include "tovara/processed_cloud.hpp"
#include "tovara/registration_link.hpp"

namespace tovara {

// The queues of the sync worker.
struct SyncWorkerLinks {
  // First member, so that it is the last one released: once the frame queue reports closed,
  // the worker has let go of everything else, the deskew callable included.
  ostrel_core::Sender<ProcessedCloud> frames;
  ostrel_core::Receiver<FilteredCloud> filtered;
  ostrel_core::Receiver<ostrel_core::ImuMessage> imu;
  ostrel_core::Receiver<ostrel_core::OdometryMessage> odometry;
  ostrel_core::Receiver<ReadyToken> ready_for_next;
  // Rung by the filtered-cloud, IMU and odometry queues, so that the worker waits on all three.
  std::shared_ptr<ostrel_core::Doorbell> inputs;
  std::shared_ptr<const CloudsInFlight> clouds_in_flight;
  // What became of the IMU samples that never reached the worker; may be absent.
  std::shared_ptr<const ImuIntakeCounts> imu_intake;
  // The places of the clouds that need nothing more from the caller; may be absent. A filtered
  // cloud arrives holding one, which it gives back as it goes in to wait for its samples; a
  // frame whose samples are all in is counted in again until it is sent.
  std::shared_ptr<ostrel_core::Room> intake;
};

struct SyncWorkerSettings {
  double gravity = 9.81;                    // m/s², for the deskew driver
  std::size_t initial_scan_accumulate = 0;  // clouds sent at once as insert-only frames
  bool as_sync = false;                     // collect IMU samples without waiting for them
};

// Body of the sync worker thread. Takes in whatever its three input queues hold, has the
// Synchroniser decide which frames the stamps allow, and sends them in the order of the
// clouds: insert-only frames at once; for every regular frame it takes one ready token,
// deskews the scan through `deskew` and sends it. Between two frames it takes its inputs
// again, so that no filtered cloud waits behind a token. Returns when an input is closed, when
// the token wait fails or when a frame cannot be sent; the frame queue then closes.
void sync_thread_main(SyncWorkerLinks links, SyncWorkerSettings settings, UndistortCallback deskew);

}  // namespace tovara
