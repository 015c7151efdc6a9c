#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ostrel_core/error.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/log_debouncer.hpp"
#include "ostrel_reg/iekf/estimate_check.hpp"
#include "ostrel_reg/imu/imu_processing.hpp"
#include "point_deskew.hpp"

namespace ostrel_reg::imu {

namespace rot = ostrel_core::rotation;
using ostrel_core::ImuMessage;
using ostrel_core::KinematicModel;
using ostrel_core::OdometryMessage;

namespace {

constexpr std::string_view kTarget = "ostrel_reg::imu";

// A bridge over a long silence (the span of the first scan after an outage may reach back over
// all of it) takes longer steps rather than more of them: the motion it carries is the same
// whatever the step, and the records that matter lie in the scan, at its end.
constexpr double kMostBridgeSteps = 1000.0;

Eigen::Vector3d gyro_of(const ImuMessage& m) {
  return {m.angular_velocity[0], m.angular_velocity[1], m.angular_velocity[2]};
}
Eigen::Vector3d acc_of(const ImuMessage& m) {
  return {m.linear_acceleration[0], m.linear_acceleration[1], m.linear_acceleration[2]};
}
bool finite_readings(const ImuMessage& m) { return gyro_of(m).allFinite() && acc_of(m).allFinite(); }

// The gyroscope's reading at t, interpolated between the samples on either side of it.
Eigen::Vector3d gyro_at(const ImuMessage& before, const ImuMessage& after, double t) {
  const double length = after.stamp() - before.stamp();
  if (!(length > 0.0)) return gyro_of(after);
  const double w = std::clamp((t - before.stamp()) / length, 0.0, 1.0);
  return gyro_of(before) + w * (gyro_of(after) - gyro_of(before));
}

ImuPoseRecord record_of(const iekf::Iekf& filter, double time, const Eigen::Vector3d& acc, const Eigen::Vector3d& rate) {
  const iekf::StatePose pose = filter.state.pose();
  return {time, acc, rate, filter.state.vel, pose.rotation, pose.translation};
}

// The length of the horizontal part of a world-frame vector (against the estimate's gravity).
double horizontal_norm(const iekf::StateIKFom& state, const Eigen::Vector3d& v) {
  const std::optional<Eigen::Vector3d> up = iekf::up_direction(state);
  if (!up) return v.norm();
  return (v - v.dot(*up) * *up).norm();
}

// The part of a body rate about the vertical (the direction against gravity). A vehicle keeps
// turning as it turned; its roll and pitch rates sway about a level it returns to, and held for
// seconds they would tip the estimate over.
Eigen::Vector3d turn_about_vertical(const iekf::StateIKFom& state, const Eigen::Vector3d& rate) {
  const std::optional<Eigen::Vector3d> world_up = iekf::up_direction(state);
  if (!world_up) return rate;
  const Eigen::Vector3d up = rot::rotation_matrix(state.rot).transpose() * *world_up;
  return rate.dot(up) * up;
}

}  // namespace

struct ImuProcessing::SpanWalk {
  SpanWalk(iekf::Iekf& filter, std::span<const OdometryMessage> odom, double constraint_std, const KinematicModel& model,
           double t1, double scan_start)
      : filter(filter), odom(odom), constraint_std(constraint_std), model(model), t1(t1), scan_start(scan_start) {}

  iekf::Iekf& filter;
  std::span<const OdometryMessage> odom;
  double constraint_std;
  const KinematicModel& model;
  double t1;  // the scan's header stamp: record times count from it
  // The scan's first point, s: what is carried before it lies in the stretch without scans.
  double scan_start;
  std::size_t next_odom = 0;
  std::vector<ImuPoseRecord> records;
  // The body rate (bias-corrected) the carry turns at once an odometry sample has given one.
  std::optional<Eigen::Vector3d> odometry_rate;
  // The carries without IMU readings before the scan's start: their seconds, whether the
  // odometry drove them, and their motion of the world frame.
  double carried = 0.0;
  bool odometry_carried = false;
  // The horizontal acceleration known before the first of those carries.
  double acceleration_before_carry = 0.0;
  // Seconds crossed without IMU readings from the scan's first point on.
  double carried_in_scan = 0.0;
  Eigen::Matrix3d carry_rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d carry_translation = Eigen::Vector3d::Zero();

  bool odometry_due(double until) const { return next_odom < odom.size() && odom[next_odom].stamp() <= until; }

  // The filter crossed the time from `from` (where it stood at `before`) to its time without
  // IMU readings of that time, with `by_odometry` if the odometry drove it: what of that lies
  // before the scan is part of the stretch without scans, and its motion, as a move of the
  // world, composes with the moves before it.
  void crossed(double from, const iekf::StatePose& before, bool by_odometry, double acceleration = 0.0) {
    const double in_scan_from = std::max(from, scan_start);
    if (filter.time > in_scan_from) carried_in_scan += filter.time - in_scan_from;
    if (!(from < scan_start)) return;
    const iekf::StatePose after = filter.state.pose();
    const Eigen::Matrix3d move = rot::rotation_matrix(after.rotation) * rot::rotation_matrix(before.rotation).transpose();
    carry_translation = move * (carry_translation - before.translation) + after.translation;
    carry_rotation = move * carry_rotation;
    if (!(carried > 0.0)) acceleration_before_carry = acceleration;
    carried += std::min(filter.time, scan_start) - from;
    odometry_carried = odometry_carried || by_odometry;
  }
};

bool ImuProcessing::propagate(iekf::Iekf& filter, const Eigen::Vector3d& acc, const Eigen::Vector3d& gyro,
                              double dt) const {
  if (!initialized) return false;
  filter.predict(process_noise(), iekf::InputIKFom{acc, gyro}, dt);
  return true;
}

void ImuProcessing::fuse_odometry(iekf::Iekf& filter, const OdometryMessage& odometry, const Eigen::Vector3d& acc,
                                  const Eigen::Vector3d& gyro, const Eigen::Vector3d& kinematic_rate,
                                  const Eigen::Vector3d& rate_at_sample, double constraint_std,
                                  const KinematicModel& model) const {
  const double dt = odometry.stamp() - filter.time;
  if (dt > 0.0) {
    propagate(filter, acc, gyro, dt);
    filter.correct_kinematics(model, kinematic_rate, constraint_std);
  }
  // A sample older than the filter is refused there, with its warning.
  filter.correct_with_body_velocities(odometry, model, wheel_covariance, rate_at_sample);
}

void ImuProcessing::step_at_constant_velocity(SpanWalk& walk, double until, const Eigen::Vector3d& body_rate) const {
  iekf::Iekf& filter = walk.filter;
  const double length = until - filter.time;
  if (!initialized || !(length > 0.0)) return;
  const double steps = std::min(std::ceil(length / kBridgeStep), kMostBridgeSteps);
  const double dt = length / steps;
  // The turn carried, and the raw rate for the lever arm of the kinematic constraints, as an
  // IMU sample would give it.
  const Eigen::Vector3d rate = turn_about_vertical(filter.state, body_rate);
  const Eigen::Vector3d raw_rate = rate + filter.state.gyro_bias;
  for (double k = 1.0; k <= steps; k += 1.0) {
    filter.predict_constant_turn(rate, dt);
    if (k == steps) filter.time = until;  // no rounding left over
    filter.correct_kinematics(walk.model, raw_rate, walk.constraint_std);
    const double record_time = filter.time - walk.t1;
    if (record_time >= walk.records.back().time) {
      walk.records.push_back(record_of(filter, record_time, Eigen::Vector3d::Zero(), rate));
    }
  }
}

void ImuProcessing::bridge(SpanWalk& walk, double until) {
  iekf::Iekf& filter = walk.filter;
  ostrel_core::log::debug(kTarget, "IMU silent: {:.3f} s to {:.3f} s carried at constant speed and turn rate",
                          filter.time, until);
  const double from = filter.time;
  const iekf::StatePose before = filter.state.pose();
  const double acceleration_before = horizontal_norm(filter.state, last_acc);
  // Points before the span start move with the bridged motion too.
  if (walk.records.size() == 1) {
    walk.records.front().acc.setZero();
    walk.records.front().rate = last_rate;
  }
  // The odometry's own turn rate, in the IMU frame without the bias, as an IMU would read it.
  const auto odometry_turn = [&](const OdometryMessage& odometry) -> Eigen::Vector3d {
    const Eigen::Matrix3d base_to_imu = rot::rotation_matrix(filter.state.lidar_imu_rot) *
                                        rot::rotation_matrix(rot::Quaternion::from_xyzw(filter.base_to_lidar.rotation))
                                            .transpose();
    return base_to_imu * Eigen::Vector3d(odometry.angular_velocity[0], odometry.angular_velocity[1],
                                         odometry.angular_velocity[2]);
  };
  const auto carry_rate = [&]() -> Eigen::Vector3d { return walk.odometry_rate.value_or(last_rate); };
  while (walk.odometry_due(until)) {
    const OdometryMessage& odometry = walk.odom[walk.next_odom++];
    const double dt = odometry.stamp() - filter.time;
    if (dt > 0.0) step_at_constant_velocity(walk, odometry.stamp(), carry_rate());
    filter.correct_with_body_velocities(odometry, walk.model, wheel_covariance, carry_rate() + filter.state.gyro_bias);
    const Eigen::Vector3d turn = odometry_turn(odometry);
    if (turn.allFinite()) walk.odometry_rate = turn;
    // The record at the sample's time carries the corrected velocity into the next step.
    ImuPoseRecord& last = walk.records.back();
    if (last.time == filter.time - walk.t1) last.vel = filter.state.vel;
  }
  step_at_constant_velocity(walk, until, carry_rate());
  last_acc.setZero();
  // Driven by the odometry once any of its samples gave a turn, in this carry or before.
  walk.crossed(from, before, walk.odometry_rate.has_value(), acceleration_before);
}

void ImuProcessing::start_span(SpanWalk& walk, double t0, TimeBase time_base) {
  iekf::Iekf& filter = walk.filter;
  const double gap = t0 - filter.time;
  if (time_known && time_base == TimeBase::New) {
    ostrel_core::log::info(kTarget,
                           "The span starts at {:.3f} s on a new time base (the filter's time was {:.3f} s on the "
                           "old one): the filter keeps its estimate and takes the new time",
                           t0, filter.time);
  } else if (time_known && gap > kJoinTolerance) {
    // (Told with the stretch it makes, once the scan's start is known.)
    ostrel_core::log::debug(kTarget, "No scan reached the filter from {:.3f} s to {:.3f} s: the {:.1f} s between are carried",
                            filter.time, t0, gap);
    // The carry's own records lie before the span and move none of its points.
    walk.records.push_back(record_of(filter, filter.time - walk.t1, last_acc, last_rate));
    bridge(walk, t0);
    walk.records.clear();
    imu_silent = true;
  } else if (time_known && gap < -kJoinTolerance) {
    ostrel_core::log::info(kTarget,
                           "The span starts at {:.3f} s, {:.3f} s before the filter's time {:.3f} s (the clock stepped "
                           "back within its time base): the filter keeps its estimate and takes the span's time",
                           t0, -gap, filter.time);
  }
  walk.records.push_back(record_of(filter, t0 - walk.t1, last_acc, last_rate));
  filter.time = t0;
}

void ImuProcessing::walk_span(SpanWalk& walk, std::span<const ImuMessage> imu, double t0, double end,
                              TimeBase time_base) {
  iekf::Iekf& filter = walk.filter;
  const double scale = acceleration_scale();
  state_copy = filter.state;

  walk.records.reserve(imu.size() + 1);
  start_span(walk, t0, time_base);

  const ImuMessage* prev = &last_imu;
  // Until a sample yields a mid-point, the last known readings stand in: a span whose samples
  // all repeat the previous stamp still propagates with them, not in free fall.
  Eigen::Vector3d gyro_mid = gyro_of(last_imu);
  Eigen::Vector3d acc_mid = acc_of(last_imu) * scale;
  bool any_sample = false;

  for (const ImuMessage& cur : imu) {
    if (!finite_readings(cur)) {
      if (const std::optional<std::size_t> count = non_finite_sample_.occurred()) {
        ostrel_core::log::warn(kTarget,
                               "Skipping an IMU sample with non-finite readings at {:.3f} s ({} such since the last "
                               "line)",
                               cur.stamp(), *count);
      }
      continue;
    }
    any_sample = true;
    const double t_cur = cur.stamp();
    if (prev->stamp() == t_cur) {
      if (const std::optional<std::size_t> count = same_stamps_.occurred()) {
        ostrel_core::log::warn(kTarget,
                               "Found the same stamps from IMU, skipping a msg: {:.3f} s ({} such since the last line)",
                               t_cur, *count);
      }
      prev = &cur;
      continue;
    }
    const Eigen::Vector3d gyro_cur = gyro_of(cur);
    if (imu_silent) {
      // The sample before this one is from before the silence.
      gyro_mid = gyro_cur;
      acc_mid = acc_of(cur) * scale;
    } else {
      gyro_mid = (gyro_of(*prev) + gyro_cur) / 2.0;
      acc_mid = (acc_of(*prev) + acc_of(cur)) / 2.0 * scale;
    }

    const double gap = t_cur - filter.time;
    const bool bridged = gap > 0.0 && (imu_silent || gap > kLongestImuStep);
    if (bridged) {
      bridge(walk, t_cur);
    } else {
      // A silence of the IMU crossed in one step, with the mean of the readings on either side:
      // as much a guess of what happened in it as a carry.
      const bool silence = gap > kLongestImuGap;
      const double from = filter.time;
      const iekf::StatePose before = silence ? filter.state.pose() : iekf::StatePose{};
      const std::size_t odometry_before = walk.next_odom;
      // Odometry inside the interval is fused at its own time; the interval is propagated in
      // pieces that end there, all with the same mid-point input.
      while (walk.odometry_due(t_cur)) {
        const OdometryMessage& odometry = walk.odom[walk.next_odom];
        fuse_odometry(filter, odometry, acc_mid, gyro_mid, gyro_cur, gyro_at(*prev, cur, odometry.stamp()),
                      walk.constraint_std, walk.model);
        ++walk.next_odom;
      }
      const double dt = t_cur - filter.time;
      if (dt > 0.0) {
        propagate(filter, acc_mid, gyro_mid, dt);
        filter.correct_kinematics(walk.model, gyro_cur, walk.constraint_std);
      }
      if (silence) walk.crossed(from, before, walk.next_odom > odometry_before);
    }
    imu_silent = false;

    state_copy = filter.state;
    last_rate = gyro_cur - filter.state.gyro_bias;
    last_acc = rot::rotation_matrix(filter.state.rot) * (acc_of(cur) * scale - filter.state.acc_bias) +
               filter.state.gravity;
    // A bridge has recorded its own motion up to this sample. A sample stamped before the span
    // start would put its record out of order; it carries no motion of its own, so only
    // ordered records are kept.
    const double record_time = t_cur - walk.t1;
    if (!bridged && record_time >= walk.records.back().time) {
      walk.records.push_back(record_of(filter, record_time, last_acc, last_rate));
    }
    prev = &cur;
  }
  // The last sample whose readings can start the next span.
  last_imu = *prev;

  const double remaining = end - filter.time;
  if (remaining > 0.0 && (!any_sample || imu_silent || remaining > kLongestImuStep)) {
    // The IMU is silent up to the span end.
    bridge(walk, end);
    imu_silent = true;
    return;
  }
  // Beyond the last sample its reading stands for the turn rate.
  while (walk.odometry_due(end)) {
    fuse_odometry(filter, walk.odom[walk.next_odom], acc_mid, gyro_mid, gyro_mid, gyro_of(last_imu), walk.constraint_std,
                  walk.model);
    ++walk.next_odom;
  }
  const double dt = end - filter.time;
  if (dt >= 0.0) {
    propagate(filter, acc_mid, gyro_mid, dt);
    filter.correct_kinematics(walk.model, gyro_mid, walk.constraint_std);
  } else if (ostrel_core::log_debouncer::should_log_once_default("deskew_filter_after_scan_end")) {
    // A sample or the filter time lies after the span end: propagating backwards would undo
    // real motion, so the scan is moved into the frame of the filter's later time instead.
    ostrel_core::log::warn(kTarget, "Deskew: the filter time {:.3f} s lies {:.6f} s after the scan end; no final step",
                           filter.time, -dt);
  }
}

std::optional<Stretch> ImuProcessing::stretch_of(const SpanWalk& walk, const CarriedOver& entered,
                                                  TimeBase time_base) const {
  // Only a span long enough to hold one was looked at for where the scan starts.
  if (!(walk.scan_start > -std::numeric_limits<double>::infinity())) return std::nullopt;
  Stretch stretch;
  stretch.since = entered.time;
  stretch.until = walk.scan_start;
  if (time_base == TimeBase::New) {
    stretch.new_time_base = true;
    return stretch;
  }
  if (!(stretch.length() > kShortestStretch)) return std::nullopt;
  stretch.carried = walk.carried;
  stretch.odometry = walk.odometry_carried;
  stretch.acceleration = walk.acceleration_before_carry;
  stretch.carry_rotation = walk.carry_rotation;
  stretch.carry_translation = walk.carry_translation;
  if (!walk.records.empty()) {
    const iekf::StatePose from = entered.state.pose();
    const PoseAt at_scan = imu_pose_at(walk.scan_start - walk.t1, walk.records);
    stretch.drive_rotation = at_scan.rotation * rot::rotation_matrix(from.rotation).transpose();
    stretch.drive_translation = at_scan.position - stretch.drive_rotation * from.translation;
  }
  return stretch;
}

void ImuProcessing::tell_stretch(const Stretch& stretch, bool odometry_went_on) {
  if (stretch.new_time_base || !(stretch.length() > kLongestQuietPause)) return;
  const std::optional<std::size_t> count = lidar_pause_.occurred();
  if (!count) return;
  // Most of it without IMU readings: the IMU fell silent with the lidar.
  if (stretch.carried > 0.5 * stretch.length()) {
    if (stretch.odometry) {
      ostrel_core::log::warn(kTarget,
                             "The lidar and the IMU were silent for {:.1f} s, from {:.3f} s to {:.3f} s: the wheel "
                             "odometry carried the pose over the silence, and the registration of the scan after it "
                             "looks for the pose around where that leads ({} such since the last line)",
                             stretch.length(), stretch.since, stretch.until, *count);
    } else {
      ostrel_core::log::warn(kTarget,
                             "No scan and no IMU sample reached the filter for {:.1f} s, from {:.3f} s to {:.3f} s "
                             "(every sensor was silent, or every clock stepped forward by as much): the pose over the "
                             "silence is carried at the last known speed and turn rate, and the registration of the "
                             "scan after it looks for the pose around where that leads and where the last scan stood "
                             "({} such since the last line)",
                             stretch.length(), stretch.since, stretch.until, *count);
    }
    return;
  }
  ostrel_core::log::warn(kTarget,
                         "The lidar paused for {:.1f} s, from {:.3f} s to {:.3f} s, while the IMU went on: the pose over "
                         "the pause comes from the IMU{} alone, and the registration of the scan after it looks for the "
                         "pose around where that leads ({} such since the last line)",
                         stretch.length(), stretch.since, stretch.until,
                         odometry_went_on ? " and the wheel odometry" : "", *count);
}

ImuProcessing::CarriedOver ImuProcessing::carried_over(const iekf::Iekf& filter) const {
  return {filter.state, filter.cov, filter.time, last_imu, last_rate, last_acc, state_copy, imu_silent};
}

void ImuProcessing::restore(const CarriedOver& before, iekf::Iekf& filter) {
  filter.state = before.state;
  filter.cov = before.cov;
  filter.time = before.time;
  last_imu = before.last_imu;
  last_rate = before.last_rate;
  last_acc = before.last_acc;
  state_copy = before.state_copy;
  imu_silent = before.imu_silent;
}

SpanReport ImuProcessing::undistort(iekf::Iekf& filter, std::span<const ImuMessage> imu,
                                     std::span<const OdometryMessage> odom, double constraint_std, double t0, double t1,
                                     double t2, const KinematicModel& model, std::span<ostrel_core::PointXYZIT> points,
                                     std::span<ostrel_core::PointXYZIT> full_points, TimeBase time_base) {
  // Records, end and points all count their times from the scan's header stamp t1.
  const double end = t1 + t2;
  const CarriedOver before = carried_over(filter);
  const bool knew_time = time_known;
  // A span of an unbroken drive is a scan long: only a longer one (or one on a new time base)
  // is worth a look for its scan's first point, where a stretch without scans would end.
  double scan_start = -std::numeric_limits<double>::infinity();
  if (knew_time && (time_base == TimeBase::New || end - filter.time > kShortestStretch)) {
    const auto earliest = std::min_element(points.begin(), points.end(), [](const auto& a, const auto& b) {
      return a.timestamp < b.timestamp;
    });
    scan_start = earliest == points.end() ? t1 : t1 + static_cast<double>(earliest->timestamp);
  }
  SpanWalk walk{filter, odom, constraint_std, model, t1, scan_start};

  // A rotation that fails its unit check on the way comes from numbers that are no longer
  // finite (or no longer sane): like an estimate that ends up unusable, it costs this scan
  // only, not the thread.
  std::string fault;
  try {
    walk_span(walk, imu, t0, end, time_base);
    const iekf::EstimateFault estimate = iekf::estimate_fault(filter.state, filter.cov);
    if (estimate != iekf::EstimateFault::None) fault = iekf::describe(estimate);
  } catch (const ostrel_core::BrokenInvariant& failure) {
    fault = failure.what();
  }

  if (!fault.empty()) {
    // The span's readings are of no use: it is crossed as an IMU outage, from the state before
    // it. That state passed this check at the end of the last span or update, and a carry at
    // the last known speed and turn rate keeps an estimate usable; should it not, the state
    // stays as it was.
    restore(before, filter);
    // The stretch before the scan still ended, whatever became of the span: the scan after it
    // takes it on.
    std::optional<Stretch> stretch;
    try {
      SpanWalk carry{filter, {}, constraint_std, model, t1, scan_start};
      start_span(carry, t0, time_base);
      bridge(carry, end);
      imu_silent = true;
      if (iekf::estimate_fault(filter.state, filter.cov) != iekf::EstimateFault::None) restore(before, filter);
      stretch = stretch_of(carry, before, time_base);
    } catch (const ostrel_core::BrokenInvariant&) {
      restore(before, filter);
    }
    state_copy = filter.state;
    time_known = true;
    if (const std::optional<std::size_t> count = refused_span_.occurred()) {
      ostrel_core::log::warn(kTarget,
                             "The propagation over the span {:.3f} … {:.3f} s is refused: {}. The filter keeps its "
                             "state from before it, carried at the last known speed and turn rate, and the scan is "
                             "not registered ({} such since the last line)",
                             t0, end, fault, *count);
    }
    return SpanReport{.refused = true, .stretch = std::move(stretch), .carried = end - t0};
  }

  state_copy = filter.state;
  time_known = true;
  SpanReport report;
  report.stretch = stretch_of(walk, before, time_base);
  if (report.stretch) tell_stretch(*report.stretch, !odom.empty());
  report.carried = walk.carried_in_scan;
  const iekf::StatePose end_pose = filter.state.pose();
  const EndTransform end_transform{rot::rotation_matrix(end_pose.rotation), end_pose.translation,
                                   rot::rotation_matrix(state_copy.lidar_imu_rot), state_copy.lidar_imu_trans};
  deskew_points(points, full_points, walk.records, end_transform);
  return report;
}

}  // namespace ostrel_reg::imu
