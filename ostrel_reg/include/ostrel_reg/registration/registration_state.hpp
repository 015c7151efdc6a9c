#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_core/messages.hpp"
#include "ostrel_core/parameters.hpp"
#include "ostrel_core/point_normal.hpp"
#include "ostrel_core/point_types.hpp"
#include "ostrel_core/runtime_evaluator.hpp"
#include "ostrel_metal/buffer.hpp"
#include "ostrel_metal/plane_cache.hpp"
#include "ostrel_metal/stream.hpp"
#include "ostrel_reg/iekf/iekf.hpp"
#include "ostrel_reg/imu/imu_processing.hpp"
#include "ostrel_reg/imu_ekf_prediction.hpp"
#include "ostrel_reg/registration/cloud_storage.hpp"
#include "ostrel_reg/registration/divergence_watch.hpp"
#include "ostrel_reg/registration/map_admission.hpp"
#include "ostrel_reg/registration/ready_sender.hpp"
#include "ostrel_reg/registration/registration_result.hpp"
#include "ostrel_reg/registration/track_state.hpp"
#include "ostrel_reg/state_output.hpp"
#include "quarn/ivox_hash_map.hpp"

namespace ostrel_reg::registration {

// What a registration state is built from.
struct RegistrationSettings {
  // The estimator's noise, wheel and kinematic settings.
  ostrel_core::ImuParameters estimator;
  // Lidar coordinates into IMU coordinates: the configured extrinsic.
  ostrel_core::RigidPose lidar_to_imu;
  // The lidar's pose in the vehicle base frame.
  ostrel_core::RigidPose base_to_lidar;
  // Voxel maps: slot count, neighbourhood kind of the CPU map, voxel edge (metres) and the
  // sensitivity of the distribution merges. The GPU map is created from the same values.
  std::size_t map_capacity = 131072;
  quarn::IVoxNearbyType nearby = quarn::IVoxNearbyType::Nearby26;
  double map_resolution = 0.5;
  float map_sensitivity = 10.0f;
  double gravity = 9.81;       // m/s², of the filter's construction
  double lidar_noise = 0.001;  // variance of one point-to-plane residual
  std::size_t max_iter = 4;    // index of the last pass of the update

  // The settings of a pipeline: everything from the configuration, the extrinsic as the
  // pipeline projected it onto a rotation.
  static RegistrationSettings from_config(const ostrel_core::LioConfig& config,
                                          const ostrel_core::RigidPose& lidar_to_imu);
};

// The mutable heart of the estimator: IMU processing, filter, CPU voxel map and the buffers of
// the GPU plane fits. Not thread-safe: it lives behind the registration-state lock, and every
// call below is made with that lock held.
//
// Registration and insertion work on the process-wide GPU map; the CPU map is built from the
// same settings beside it and only clear_localmap and get_entire_map touch it.
class RegistrationState {
 public:
  // Throws ostrel_core::Error when the CPU map refuses its settings.
  explicit RegistrationState(const RegistrationSettings& settings);

  // --- the registration operations ---

  // The initial alignment from a batch of IMU samples at rest; the mean acceleration, or
  // nothing when the batch was refused (logged; nothing changed).
  std::optional<Eigen::Vector3d> init_imu_ekf(std::span<const ostrel_core::ImuMessage> batch);

  // One IMU propagation step. Before the initial alignment this is a broken invariant.
  ImuEkfPrediction imu_ekf_predict(const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro, double dt);

  // Registers one deskewed scan (lidar frame, GPU form) and inserts it into the GPU map;
  // `span` is what the deskew found of its span.
  //
  // An insert-only scan is inserted at base_to_lidar, the lidar's pose in the world frame the
  // initial alignment establishes; no correction, no token, no timing section.
  //
  // Any other scan corrects the filter against the map when the map holds voxels (section
  // "ekf_correct"), sends one token on `ready`, then is inserted at the corrected lidar pose
  // (section "map_update"). A missing `ready` is a broken invariant raised after the update.
  // A token the front end can no longer receive (it is shutting down) is dropped.
  //
  // Before the IMU initialisation the filter has no pose: such a scan only sends its token and
  // is Failed, neither corrected nor inserted, so that the map holds no scan at a made-up pose.
  // So is a scan whose deskew refused its propagation, and one whose correction was refused (a
  // non-finite increment, or an estimate left unusable: the prediction is kept).
  //
  // The map takes only what it confirms (MapAdmission); the track (Track) says how each scan is
  // registered. A scan the map does not confirm stays out of it and the track is lost, told
  // once; its correction stands where it fits the map where the map has cells (a loose fit: its
  // points deskewed without IMU readings, or new ground it cannot be held in), and is undone
  // where it does not (another scene, a wrong fit). The scans after it are registered around
  // the estimate as usual, its covariance grown to cover how far it may be off, and looked for
  // wider now and then (Track::kLostSearchEager, kLostSearchInterval), until one is confirmed.
  // The scan after a stretch without scans is looked for wider too: around the filter's guess
  // and, where the IMU was silent, where the last scan stood. Every such scan is Registered,
  // and says what became of it.
  RegistrationResult register_and_map(bool insert_only, const ostrel_core::SpanReport& span, const CloudStorage& cloud,
                                      const ReadySender* ready, double time,
                                      ostrel_core::timing::RuntimeEvaluator& timer,
                                      const ostrel_metal::stream::Stream& stream);

  // The lidar's pose in the base frame, for the filter, the IMU processing and the base poses
  // of later results.
  void set_base_to_lidar(const ostrel_core::RigidPose& base_to_lidar);

  // A flag whose raising ends a filter update between two of its passes, so that whoever
  // drops the pipeline never waits for the rest of a long update.
  void stop_updates_when(std::shared_ptr<const std::atomic<bool>> flag) { stop_ = std::move(flag); }

  ImuEkfPrediction get_state() const;

  // Propagates the filter over one span and deskews the scan's points in place (see
  // imu::ImuProcessing::undistort for the arguments). What it found travels with the scan's
  // frame to register_and_map: a refused propagation makes that registration Failed.
  ostrel_core::SpanReport undistort(std::span<const ostrel_core::ImuMessage> imu, std::span<const ostrel_core::OdometryMessage> odom,
                 double constraint_std, double t0, double t1, double t2, const ostrel_core::KinematicModel& model,
                 std::span<ostrel_core::PointXYZIT> points, std::span<ostrel_core::PointXYZIT> full_points = {},
                 imu::TimeBase time_base = imu::TimeBase::Continues);

  // --- further operations ---

  // Empties the CPU map and replaces the process-wide GPU map by an empty one built from this
  // state's map settings, so that later insertions find a map. The GPU map is shared by every
  // pipeline of the process. On a failure (the device refuses) the old GPU map stays.
  void clear_localmap(const ostrel_metal::stream::Stream& stream);

  // The means of the CPU map's voxels.
  std::vector<Eigen::Vector3f> get_entire_map() const;

  OdometryCovariances get_odometry_covariances() const;
  std::array<double, 36> get_twist_covariance_6x6() const;
  static std::array<float, 3> symmetric_eigen_3x3(const std::array<float, 9>& m);

  // --- the parts, for callers that read them and for tests ---

  const imu::ImuProcessing& imu() const { return imu_; }
  const Track& track() const { return track_; }
  const iekf::Iekf& iekf() const { return iekf_; }
  iekf::Iekf& iekf() { return iekf_; }
  const quarn::IVoxHashMap& local_map() const { return local_map_; }
  const std::vector<ostrel_core::PointNormal>& plane_staging() const { return plane_staging_; }
  const std::optional<ostrel_metal::buffer::MetalBuffer>& plane_output() const { return plane_output_; }
  double lidar_noise() const { return lidar_noise_; }
  std::size_t max_iter() const { return max_iter_; }
  const ostrel_core::RigidPose& base_to_lidar() const { return base_to_lidar_; }

 private:
  // One token to the front end for a scan that is not insert-only.
  static void send_ready(const ReadySender* ready);
  // The point-to-plane update with `passes` passes at most; false when it was refused and the
  // prediction kept.
  bool correct(const CloudStorage& cloud, const ostrel_metal::buffer::MetalBuffer& buffer, double time,
               ostrel_core::timing::RuntimeEvaluator& timer, const ostrel_metal::stream::Stream& stream,
               std::size_t max_iter);

  // One registration of a scan: the estimate it reached and how well it fits the map.
  struct Placed {
    iekf::StateIKFom state;
    iekf::Matrix24 cov;
    MapFit fit;
    // Placed elsewhere than around the estimate, by a wide search.
    bool searched = false;
    // A place elsewhere fits about as well: why the scan cannot tell where it is.
    std::optional<std::string> ambiguous;
    // The agreement of the best other place the search found, as a share of this one's.
    double runner_up = 0.0;
  };
  // The registration around the estimate, as every scan of an unbroken drive has it; nothing
  // when the update was refused.
  std::optional<Placed> register_around_estimate(const CloudStorage& cloud,
                                                 const ostrel_metal::buffer::MetalBuffer& buffer, double time,
                                                 ostrel_core::timing::RuntimeEvaluator& timer,
                                                 const ostrel_metal::stream::Stream& stream);
  // What looking wider found: the best place, and where a scan refused stays.
  struct LookedWider {
    std::optional<Placed> found;
    // The guess the search looked furthest around, and how far from it the scan may lie: as far
    // as it looked, and as far again as the other guesses lie from it.
    iekf::StateIKFom furthest_guess;
    Reach covered;
    // Where the last scan stood, when that was a guess.
    std::optional<iekf::StateIKFom> where_it_stood;
    // That guess came after a pause the IMU drove on through: only a step of the lidar's clock
    // puts the scan there.
    bool stood_after_pause = false;
  };
  // The registration looked for wider (Track::Plan::search): the wide search, the update from
  // each guess and each place it found, the one that agrees best with the map.
  LookedWider look_wider(const CloudStorage& cloud, const ostrel_metal::buffer::MetalBuffer& buffer, double time,
                         ostrel_core::timing::RuntimeEvaluator& timer, const ostrel_metal::stream::Stream& stream,
                         const Track::Plan& plan);
  // One registration against the map: how the track planned it, the prediction it started from,
  // and what it found (nothing when no update was usable).
  struct Attempt {
    Track::Plan plan;
    iekf::StateIKFom prediction;
    iekf::Matrix24 prediction_cov;
    std::optional<Placed> placed;
    std::optional<LookedWider> wider;
  };
  // The registration of a scan as the track plans it: around the estimate, or looked for wider.
  // Nothing when the update around the estimate was refused (the prediction is kept).
  std::optional<Attempt> attempt_registration(const CloudStorage& cloud, const ostrel_metal::buffer::MetalBuffer& buffer,
                                              double time, ostrel_core::timing::RuntimeEvaluator& timer,
                                              const ostrel_metal::stream::Stream& stream);
  // What the map and the track make of an attempt.
  struct Verdict {
    // Why the map does not confirm the scan; nothing when it goes into the map.
    std::optional<MapAdmission::Refusal> refusal;
    // Nothing the map holds contradicts it (new ground, or a loose fit that hardly moved the
    // estimate): it counts towards taking a lost track on.
    bool agreeing = false;
    // It takes a lost track on.
    bool taken_on = false;
    // A search placed it where it fits the map where it has cells, too loosely to be confirmed
    // alone; and the correction that asked of the estimate.
    bool found_loosely = false;
    Correction correction;
    // Kept out: how far the estimate may be off, and whether it keeps its correction.
    Reach off_by;
    bool keep_correction = false;
  };
  // Judges the attempt (the filter holds its placed estimate afterwards).
  Verdict judge(const Attempt& attempt, const ostrel_core::SpanReport& span, double time,
                const ostrel_metal::buffer::MetalBuffer& buffer);
  // Tells the verdict at debug: the numbers the admission judged by.
  void tell_judged(const Attempt& attempt, const Verdict& verdict, const ostrel_core::SpanReport& span, double time,
                   std::optional<std::size_t> covered) const;
  // A scan the map refused: the estimate it leaves, and the track lost (told once).
  void keep_out(const Attempt& attempt, const Verdict& verdict, double time);
  // A scan the map confirmed: the track goes on (told when it was lost or after a stretch).
  ScanFate confirm(const Attempt& attempt, const Verdict& verdict, double time);
  // Tells a track lost at `time`, its estimate off by up to `reach`; `searched` when the scan was
  // looked for wider.
  void tell_lost(double time, const Reach& reach, const std::string& why, bool searched);

  imu::ImuProcessing imu_;
  quarn::IVoxHashMap local_map_;
  iekf::Iekf iekf_;
  std::vector<ostrel_core::PointNormal> plane_staging_;
  double lidar_noise_;
  std::size_t max_iter_;
  ostrel_core::RigidPose base_to_lidar_;
  std::optional<ostrel_metal::buffer::MetalBuffer> plane_output_;
  ostrel_metal::PlaneCache plane_cache_;
  // The GPU map's settings, for clear_localmap.
  std::size_t map_capacity_;
  float map_resolution_;
  float map_sensitivity_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  DivergenceWatch divergence_;
  MapAdmission admission_;
  Track track_;
  // The attitude of the last scan the map confirmed and its time: while the IMU is silent the
  // scans' own turn is the best known turn rate, which the carry of the next span takes on.
  struct Attitude {
    double time = 0.0;
    iekf::Quaternion rotation;
  };
  std::optional<Attitude> last_attitude_;
  // The turn rate of the last two confirmed scans, taken on by the carry while the IMU is
  // silent (carried seconds in this scan's span).
  void learn_turn_rate(double time, const ostrel_core::SpanReport& span);
  ostrel_core::log_debouncer::CountedWarning lost_track_{"track_lost", "ostrel_reg::iekf", "tracks lost",
                                                        "their scans fitted the map too little"};
  ostrel_core::log_debouncer::CountedWarning refused_update_{
      "iekf_update_refused", "ostrel_reg::iekf", "scans not registered", "their estimate would not be usable"};
};

}  // namespace ostrel_reg::registration
