/*
 * Compares and prints the frame records the fuzz checks. One field check that leaves out the
 * intake place is used two ways: the strict comparison adds the place on top of it, and the
 * place-blind list comparison uses it as it stands. The describe functions turn frames and cloud
 * counts into text, and frames_diff uses them to show where two frame lists part.
 */
#include "frame_record.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tovara::fuzz {

namespace {

bool same_but_place(const FrameRecord& a, const FrameRecord& b) {
  // Ends may differ by up to 1e-6 s, so starts of 1.0000004 and 1.0000010, 6e-7 apart, still
  // match.
  constexpr double kTime = 1e-6;
  return a.scan_id == b.scan_id && a.insert_only == b.insert_only && std::abs(a.start - b.start) <= kTime &&
         std::abs(a.end - b.end) <= kTime && a.first == b.first && a.imu == b.imu && a.odometry == b.odometry;
}

}  // namespace

bool same_frame(const FrameRecord& a, const FrameRecord& b) { return same_but_place(a, b) && a.holds_place == b.holds_place; }

bool same_frames(const std::vector<FrameRecord>& a, const std::vector<FrameRecord>& b) {
  // The size check comes first because this std::equal reads b only as far as a's length.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_frame);
}

bool same_frames_but_places(const std::vector<FrameRecord>& a, const std::vector<FrameRecord>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_but_place);
}

std::string describe(const FrameRecord& f) {
  // Insert-only records print only the scan and `after`; their span and samples are left out.
  if (f.insert_only) return fmt::format("insert {} after message {}", f.scan_id, f.after);
  const auto readings = [](const std::vector<std::int64_t>& r) {
    if (r.empty()) return std::string("none");
    // A reading list prints as its count, first and last, so {5, 6, 9} gives "3 (5…9)".
    return fmt::format("{} ({}…{})", r.size(), r.front(), r.back());
  };
  return fmt::format("scan {} [{:.6f}{}, {:.6f}] imu {} odometry {}{} after message {}", f.scan_id, f.start,
                     f.first ? " first" : "", f.end, readings(f.imu), readings(f.odometry),
                     f.holds_place ? "" : " (no intake place)", f.after);
}

std::string frames_diff(const std::vector<FrameRecord>& got, const std::vector<FrameRecord>& want) {
  std::string out;
  const std::size_t n = std::max(got.size(), want.size());
  std::size_t shown = 0;
  // Shows at most four differing indices. Because n is the longer length, an entry missing from
  // one list prints as "-".
  for (std::size_t i = 0; i < n && shown < 4; ++i) {
    // Uses same_frame, so a difference only in place still counts.
    if (i < got.size() && i < want.size() && same_frame(got[i], want[i])) continue;
    const std::string g = i < got.size() ? describe(got[i]) : "-";
    const std::string w = i < want.size() ? describe(want[i]) : "-";
    out += fmt::format("\n    #{}: got  {}\n         want {}", i, g, w);
    ++shown;
  }
  return out;
}

std::string describe(const CloudCounts& c) {
  return fmt::format("insert {}, frames {}, outage {}, stamps {}, before IMU {}, unstamped {}, reversed {}, waiting {}",
                     c.insert_only, c.frames, c.outage_frames, c.stamp_judged, c.before_imu, c.unstamped, c.reversed,
                     c.waiting);
}

}  // namespace tovara::fuzz
