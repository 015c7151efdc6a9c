#pragma once

#include <cstddef>

#include "ostrel_metal/stream.hpp"

namespace ostrel_metal {

// A hold on the process-wide map by one of its users (a registration pipeline). The map lives
// while any share of it is held: users alive at the same time work on one map, and the last
// share to go releases it, so that a user made afterwards starts on a fresh map built from its
// own settings instead of on an earlier run's voxels. At process exit a shared map stays in
// place: a user may still be registering while the process ends.
class MapShare {
 public:
  // Checks the settings as init_map does (check_map_settings), then shares the map the process
  // has (whatever settings built it), or builds one from these settings when it has none.
  // Throws ostrel_core::Error with the messages of init_map.
  static MapShare acquire(const stream::Stream& stream, std::size_t capacity, float resolution, float sensitivity);

  MapShare(MapShare&& other) noexcept;
  MapShare& operator=(MapShare&& other) noexcept;
  MapShare(const MapShare&) = delete;
  MapShare& operator=(const MapShare&) = delete;
  ~MapShare();

  // Whether other users held the map when this share was taken: they all work on one map.
  bool joined_others() const { return joined_others_; }

  // How many shares of the map are held in the process now.
  static std::size_t holders();

 private:
  MapShare() = default;
  void release() noexcept;

  bool held_ = false;
  bool joined_others_ = false;
};

}  // namespace ostrel_metal
