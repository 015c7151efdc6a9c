#pragma once

// Where the model's reading of the stamp rules and the synchroniser's part, one switch a point.
// `kRuling` follows the rules' words (the fuzz's default and CTest's); `kAsBuilt` takes the
// synchroniser's answer on each point, as its behaviour shows it, so that the fuzz can still
// say what else differs (and a mutation check can run) while the words are settled. A point
// settled either way leaves this file.
namespace tovara::fuzz {

struct ModelReading {
  // A scan's samples of a stream that has gone on to a later base are all in once a later cloud,
  // "accepted or being judged", is of a later base (a run of clouds being judged counts when,
  // taken now, it would land on a later base); otherwise only an accepted one counts.
  bool cloud_being_judged_leaves_base = true;
  // A stream is silent once the latest accepted stamp of any stream of the base (a cloud: its
  // span end) leads it by more than its lead; otherwise once the clouds' span end does, and for
  // odometry the IMU's position as well.
  bool leader_of_any_stream = true;
  // A cloud must come more than half a period after the latest to continue the stream;
  // otherwise half a period exactly continues it.
  bool clouds_lower_bound_strict = true;
  // A scan without IMU samples is an outage frame whenever the IMU has a sample of its base
  // before the span; otherwise only when that sample lies within the IMU's lead of the span's
  // end, or IMU samples of the base have gone into a frame.
  bool outage_however_long = true;
  // Scans wait for odometry once any odometry sample has arrived, and the IMU's timeline
  // witnesses odometry's start when an odometry sample arrives; otherwise once odometry has
  // started, and the IMU's timeline starts it as soon as it reaches odometry's first stamp.
  bool odometry_waited_once_arrived = true;
  // A stream's run being judged gives its position in any base it is later than the stream's
  // latest in (the run's base is not known before it is taken); otherwise in the stream's current
  // base only.
  bool judged_run_in_any_base = true;
  // A run taken as a move teaches the stream's period with its steps; otherwise the stream's
  // period starts afresh from the run's own steps.
  bool move_teaches_period = true;
  // A stream with no position on a scan's base is silent once the leader is beyond the scan's
  // end by more than its lead; otherwise beyond the span end of the base's first cloud.
  bool no_position_since_scan = true;
};

inline constexpr ModelReading kRuling{};
inline constexpr ModelReading kAsBuilt{.cloud_being_judged_leaves_base = false,
                                       .leader_of_any_stream = false,
                                       .clouds_lower_bound_strict = false,
                                       .outage_however_long = false,
                                       .odometry_waited_once_arrived = false,
                                       .judged_run_in_any_base = false,
                                       .move_teaches_period = false,
                                       .no_position_since_scan = false};

}  // namespace tovara::fuzz
