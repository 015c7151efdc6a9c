#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "drive.hpp"
#include "random_draw.hpp"

// The orders in which a drive's messages reach the synchroniser: each stream keeps its own
// order, the streams interleave as a schedule draws them, and clouds may spend a while in the
// filtering before they arrive.
namespace tovara::fuzz {

struct FedMessage {
  Stream stream = Stream::Imu;
  std::size_t index = 0;   // in the stream's order
  bool in_flight = false;  // clouds are being filtered when it is fed
};

struct Schedule {
  std::string name;
  std::vector<FedMessage> fed;
  std::size_t ask_every = 1;  // frames are asked for after this many messages (and at the end)
  // A cloud stays in the filtering for the whole drive: only the memory bounds and the
  // accounting of the clouds are checked (what a scan takes once the held samples hit their
  // count bound is not the rules' to say).
  bool memory_only = false;
};

// The interleaved order first, then three drawn ones (and the held-samples schedule of a cap
// case).
std::vector<Schedule> draw_schedules(Draw& draw, const Drive& drive);

}  // namespace tovara::fuzz
