#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drive.hpp"
#include "frame_record.hpp"
#include "judge_model.hpp"
#include "model_rules.hpp"

// The fuzz's reading of the merge: the judged timelines of the three streams, their time bases,
// the chain of spans and the wait of each scan, run over one fed order of a drive. The judges
// see each stream's own order only; the merge follows the fed order, because the rules make
// three of its decisions depend on what has arrived: whether a scan waits for odometry that has
// not yet sent anything, a stream found silent by its lead, and whether a far move lands on the
// timeline of streams that have gone on.
//
// Fed one message at a time (take_in), asked to decide after any message (decide): asked after
// every message it decides each scan at the first message its evidence allows; asked less
// often, at the asks only.
namespace tovara::fuzz {

class MergeModel {
 public:
  explicit MergeModel(const Drive& drive);

  // The stream's message `index` fed, as the fed order's message `position`.
  void take_in(Stream stream, std::size_t index, std::size_t position);
  // Decides every scan whose evidence is in, in the order of the clouds.
  void decide(std::size_t position);

  const std::vector<FrameRecord>& frames() const { return frames_; }
  CloudCounts counts() const;
  // Decisions that the fed order made (a silence, odometry not yet started, a far move's
  // landing): where two orders' frames differ, these say why the rules let them.
  const std::set<std::string>& order_dependent() const { return order_dependent_; }
  // Where the rules' words leave the outcome open: the case's frames are compared between
  // schedules only.
  const std::set<std::string>& open() const { return open_; }
  // The bases the streams that run to the end of the feed end on, when they differ: the rules
  // left them apart for good.
  std::optional<std::string> bases_apart() const;
  // The streams' moves and the bases they landed on, as the rules read them: a failure's account.
  const std::vector<std::string>& moves() const { return moves_; }

 private:
  struct BaseSamples {
    std::vector<std::int64_t> stamps;  // kept for spans, increasing
    std::vector<std::int64_t> readings;
    std::optional<std::int64_t> highest;  // of every accepted sample of the base
    std::optional<std::int64_t> lowest;
    bool in_a_frame = false;  // some of its samples went into a frame
    // A sample goes into one frame at most: those at or before the end of the base's latest frame
    // have gone.
    std::optional<std::int64_t> gone_until;
    // The frame that went to gone_until went without the stream's sample beyond its end (the
    // stream silent, or too many scans waiting): samples up to there may still come.
    bool gone_unproven = false;
    // Samples stamped before this may have been let go: they lay further than the reach behind
    // the base's latest while no cloud that had arrived needed them (a stream that jumps ahead
    // within its base, or clouds that come late, or both).
    std::optional<std::int64_t> may_go_before;
  };
  struct Silence {
    int base = 0;
    std::optional<std::int64_t> position;
    std::optional<std::int64_t> latest;
  };
  struct SampleStream {
    SampleStream(Stream k, const rules::StreamRules& r) : kind(k), rules(r), judge(r) {}
    Stream kind = Stream::Imu;
    rules::StreamRules rules;
    JudgeModel judge;
    std::vector<BaseSamples> bases = std::vector<BaseSamples>(1);
    int current = 0;
    int anchor_base = 0;
    bool fed = false;
    std::optional<Silence> silence;
    // Found silent, it delivered again beyond its lead.
    bool lags = false;
    // Passed by more than kLongSilence since it was last in for a scan.
    bool silent_long = false;
  };
  struct CloudBase {
    std::optional<std::int64_t> highest;     // header stamps
    std::optional<std::int64_t> latest_end;  // span ends
    std::optional<std::int64_t> first_end;   // the span end of its first accepted cloud
  };
  struct Scan {
    std::uint64_t scan_id = 0;
    int base = 0;
    std::int64_t start = 0;  // s
    std::int64_t end = 0;    // e
    double start_seconds = 0.0;
    double end_seconds = 0.0;
    bool breaks = false;  // arrived by a back or return step
    // Arrived by a far step: on the chain's base it continues the chain (a lidar pause), which
    // stays only if it gives a frame.
    bool far = false;
    bool dropped = false;
    bool after_silence = false;  // it waited while a stream it waited for was silent for long
  };
  struct Chain {
    std::int64_t end = 0;
    double end_seconds = 0.0;
    int base = 0;
  };

  void take_in_cloud(std::size_t index, std::size_t position);
  void take_in_sample(SampleStream& s, std::size_t index);
  void take_verdicts(SampleStream& s, const Verdicts& v);
  // The IMU's accepted timeline, which witnesses odometry's start.
  std::optional<WitnessSpan> imu_timeline() const;
  // The base a move puts the stream on; records the anchor's base, abandons what a Return leaves.
  int resolve_move(Stream stream, int& current, int& anchor_base, const Move& move);
  bool lands(Stream stream, int base, std::int64_t first) const;
  // Whether the timeline of `other` in `base` comes within a far step of t.
  bool near(Stream other, int base, std::int64_t t) const;
  int highest_other_base(Stream stream) const;
  void new_base(Stream stream, int base);
  void abandon(Stream stream, int base);
  SampleStream& samples_of(Stream stream) { return stream == Stream::Imu ? imu_ : odometry_; }
  const SampleStream& samples_of(Stream stream) const { return stream == Stream::Imu ? imu_ : odometry_; }

  void decide_scans(std::size_t position);
  bool all_in(const SampleStream& s, const Scan& scan);
  bool clouds_left(int base) const;
  bool silent(SampleStream& s, const Scan& scan);
  std::optional<std::int64_t> position(const SampleStream& s, int base) const;
  std::optional<std::int64_t> leader(int base, Stream for_stream) const;
  static void collect(const SampleStream& s, int base, std::int64_t b, std::int64_t e, bool first,
                      std::vector<std::int64_t>& out);
  static const BaseSamples* base_of(const SampleStream& s, int base);
  // Whether a first span from b of `base` reaches back over samples that a frame released without
  // their evidence passed: the rules do not say whether they are the first span's.
  static bool reaches_unproven(const SampleStream& s, int base, std::int64_t b);
  // Moves each base's may_go_before on, as the stream's latest and the clouds that wait stand now.
  void note_reach(SampleStream& s);
  // Where the span of the first cloud of `base` that has arrived and waits starts: the merge keeps
  // the samples of the base from there on, however far behind their latest.
  std::optional<std::int64_t> needed_from(int base) const;
  // Whether a span [b, e] of `base` takes samples that may have been let go.
  static bool takes_let_go(const SampleStream& s, int base, std::int64_t b, std::int64_t e, bool first);

  bool ran_before(const Scan& scan, std::int64_t b, bool first) const;

  const Drive& drive_;
  JudgeModel cloud_judge_;
  SampleStream imu_;
  SampleStream odometry_;
  std::vector<CloudBase> cloud_bases_ = std::vector<CloudBase>(1);
  int cloud_current_ = 0;
  int cloud_anchor_base_ = 0;
  std::size_t clouds_fed_ = 0;
  std::deque<Scan> scans_;
  std::size_t undecided_ = 0;
  std::optional<Chain> chain_;
  std::vector<FrameRecord> frames_;
  CloudCounts counts_;
  std::vector<std::size_t> pending_clouds_;  // in the clouds' judge, not insert-only
  std::set<std::string> order_dependent_;
  std::set<std::string> open_;
  std::vector<std::string> moves_;
  std::size_t position_ = 0;
  // The fed message that last added to each stream's timeline.
  std::array<std::size_t, 3> last_accepted_{0, 0, 0};
};

}  // namespace tovara::fuzz
