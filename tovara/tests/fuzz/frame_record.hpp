#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A frame as the fuzz compares it: which scan, its span, which samples (by their readings) it
// took, whether it holds a place in the front end's intake; and after which fed message it came
// out.
namespace tovara::fuzz {

struct FrameRecord {
  std::uint64_t scan_id = 0;
  bool insert_only = false;
  double start = 0.0;
  double end = 0.0;
  bool first = false;  // the first span of a chain
  std::vector<std::int64_t> imu;
  std::vector<std::int64_t> odometry;
  // Released after a silence of more than a second of a stream it waited for, it holds no place
  // in the intake (a caller feeding at the sensors' pace never waits for the scans an outage
  // piled up); every other frame holds one.
  bool holds_place = true;
  std::size_t after = 0;  // the fed message (0-based) after which it came out
};

// Equal scans, spans (within a microsecond: the frame's times are doubles), samples and intake
// places; `after` is compared apart.
bool same_frame(const FrameRecord& a, const FrameRecord& b);
bool same_frames(const std::vector<FrameRecord>& a, const std::vector<FrameRecord>& b);
// The same, whatever places they hold: which scans wait out a silence depends on the order the
// streams arrive in, the frames themselves do not.
bool same_frames_but_places(const std::vector<FrameRecord>& a, const std::vector<FrameRecord>& b);

std::string describe(const FrameRecord& f);
// The first differing frames of two lists, side by side.
std::string frames_diff(const std::vector<FrameRecord>& got, const std::vector<FrameRecord>& want);

// What became of the clouds, by cause, in the synchroniser's categories.
struct CloudCounts {
  std::size_t insert_only = 0;
  std::size_t frames = 0;
  std::size_t outage_frames = 0;
  std::size_t stamp_judged = 0;
  std::size_t before_imu = 0;
  std::size_t unstamped = 0;
  std::size_t reversed = 0;
  std::size_t waiting = 0;
  friend bool operator==(const CloudCounts&, const CloudCounts&) = default;
  std::size_t total() const {
    return insert_only + frames + outage_frames + stamp_judged + before_imu + unstamped + reversed + waiting;
  }
};

std::string describe(const CloudCounts& c);

}  // namespace tovara::fuzz
