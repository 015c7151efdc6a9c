#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "ostrel_core/channel.hpp"
#include "ostrel_core/guarded.hpp"
#include "ostrel_core/messages.hpp"
#include "ostrel_core/parameters.hpp"
#include "ostrel_metal/map_share.hpp"
#include "ostrel_metal/stream.hpp"
#include "ostrel_reg/odometry_output.hpp"
#include "ostrel_reg/pipeline/wrong_unit_cover.hpp"
#include "ostrel_reg/registration/ready_sender.hpp"
#include "ostrel_reg/registration/registration_state.hpp"
#include "tovara/processed_cloud.hpp"
#include "tovara/registration_link.hpp"
#include "tovara/tovara.hpp"

namespace ostrel_reg::pipeline {

// The registration state behind the registration-state lock, shared by the pipeline and the
// callables it hands out.
using SharedRegistrationState = std::shared_ptr<ostrel_core::Guarded<registration::RegistrationState>>;

// The IMU initialisation from the batch of samples of the initial window; whether it initialised
// the filter (a batch it refuses is logged and changes nothing, and the caller may offer the next
// window's samples). Its caller holds the callable's own lock while calling it; the call then
// takes the registration-state lock.
using ImuInitFunction = std::function<bool(std::span<const ostrel_core::ImuMessage>)>;
using ImuInitCallback = std::shared_ptr<ostrel_core::Guarded<ImuInitFunction>>;

// A running front end and the receiving end of its processed frames.
struct FrontEnd {
  tovara::Tovara tovara;
  ostrel_core::Receiver<tovara::ProcessedCloud> frames;
};

// The estimator's facade, one per handle: a copy of the configuration, the shared
// registration state, the GPU command stream and the lidar-to-IMU extrinsic. (The compute
// layer's pipelines, ostrel_metal/src/pipeline_set.hpp, are its kernels made ready to dispatch:
// another thing.)
class Pipeline {
 public:
  // Opens the GPU stream ("No Metal device found" without a device), takes a share of the
  // process-wide GPU voxel map, which it creates from the configuration unless the process has
  // one already (the map of a pipeline alive at the same time, with its voxels, is shared), and
  // builds the registration state. Throws ostrel_core::Error. The last pipeline to be dropped
  // releases the map.
  explicit Pipeline(const ostrel_core::LioConfig& config);

  ImuInitCallback build_init_callback() const;
  tovara::UndistortCallback build_undistort() const;

  // Starts the front end for the configured vendor, wired to this pipeline's deskew and paced
  // by `ready_for_next`. Throws ostrel_core::Error: the front end's own errors unchanged, and
  // "Tovara channel is not available" when it offers no frame receiver.
  FrontEnd create_tovara(ostrel_core::Receiver<tovara::ReadyToken> ready_for_next) const;

  // Registers one frame under the registration-state lock and returns its result; nothing for
  // an insert-only frame, nor for a frame met before the IMU initialisation (the filter has no
  // pose to give yet). The pose covariance of a frame whose units are wrong is widened
  // (WrongUnitCover). Called by one thread at a time. A regular frame sends one token on `ready` after its filter update; a
  // regular frame without `ready` is a broken invariant.
  std::optional<OdometryOutput> register_processed_cloud(tovara::ProcessedCloud frame,
                                                         const registration::ReadySender* ready);

  // The lidar's pose in the base frame, for the configuration copy and the registration state.
  void set_base_to_lidar(const ostrel_core::RigidPose& pose);

  // Once `flag` is raised, a registration in progress ends its filter update at the next pass.
  void stop_updates_when(std::shared_ptr<const std::atomic<bool>> flag);

  // The registration-state lock, for callers that read the state between registrations. A lock
  // left poisoned by a thread that failed while holding it is a broken invariant.
  ostrel_core::Guarded<registration::RegistrationState>::Guard lock_state() const;

  // Whether another pipeline of the process held the GPU voxel map when this one was built: they
  // register against, and insert into, one map.
  bool shares_map() const { return map_share_.joined_others(); }

  const ostrel_core::LioConfig& config() const { return config_; }
  const SharedRegistrationState& state() const { return state_; }
  const ostrel_metal::stream::Stream& stream() const { return stream_; }
  // Lidar coordinates into IMU coordinates, the configured rotation projected onto the nearest
  // rotation.
  const ostrel_core::RigidPose& lidar_to_imu() const { return lidar_to_imu_; }

 private:
  ostrel_core::LioConfig config_;
  ostrel_core::RigidPose lidar_to_imu_;
  ostrel_metal::stream::Stream stream_;
  ostrel_metal::MapShare map_share_;
  SharedRegistrationState state_;
  // Kept by the thread that registers the frames.
  WrongUnitCover wrong_unit_cover_;
};

}  // namespace ostrel_reg::pipeline
