#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "feed_record.hpp"
#include "startup_scans.hpp"

// A recv() that waits while its handle has nothing left to work on waits for the caller: no
// result can come until more is given. That is what a program that waits for each scan's result
// before it feeds on meets when a scan gives none (it ended inside the IMU start-up window, it
// was dropped, or it waits for a sample that the program feeds only after the result). The wait
// goes on, for another thread may feed, but it is told, with what the handle was given last.
namespace ostrel_py {

// What a handle is doing, as a waiting recv() sees it.
struct HandleActivity {
  // Counters that move whenever work comes in or goes on.
  std::uint64_t feeding_calls = 0;
  std::uint64_t frames_taken = 0;
  // Work in hand: clouds in the front end's intake (queued, being filtered, or with every sample
  // in), a frame being registered, a feeding call inside.
  bool working = false;

  friend bool operator==(const HandleActivity&, const HandleActivity&) = default;
};

// Whether a handle has stood idle, its counters unchanged and nothing in hand, for a patience.
class IdleWatch {
 public:
  using Clock = std::chrono::steady_clock;

  IdleWatch(Clock::duration patience, Clock::time_point start) : patience_(patience), since_(start) {}

  // Looks at the handle at `now`; true once it has been idle for the patience since it was last
  // seen at work.
  bool idle_long_enough(const HandleActivity& activity, Clock::time_point now);

 private:
  Clock::duration patience_;
  Clock::time_point since_;
  std::optional<HandleActivity> last_;
};

// How long a handle stands idle before a waiting recv() says so: far longer than any step of its
// work takes, short next to a wait that a user would notice.
inline constexpr std::chrono::seconds kIdlePatience{1};

// What a recv() that has waited `waited` seconds on an idle handle tells, in three short lines:
// that nothing can come without more input, what was given last, and why a scan gives none.
std::string waiting_for_input(double waited, const FeedRecord::Snapshot& fed, const StartupWindowView& window);

}  // namespace ostrel_py
