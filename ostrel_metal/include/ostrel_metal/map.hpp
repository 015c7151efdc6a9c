#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ostrel_metal/buffer.hpp"  // get_used_memory
#include "ostrel_metal/stream.hpp"

// The process-wide voxel map of Gaussian distributions in GPU memory. Every operation here
// takes the process-wide map lock for its whole duration, so map operations of all threads
// are serialised. Errors are ostrel_core::Error with the messages noted.
namespace ostrel_metal {

// Checks the settings a map would be built from, with the messages of init_map: "capacity
// must be > 0", the limit for a capacity above 2^30, and a resolution or sensitivity that is
// not finite and > 0.
void check_map_settings(std::size_t capacity, float resolution, float sensitivity);

// Builds a new map of at least `capacity` voxels (rounded up to a power of two) and installs
// it, replacing any previous map. `flag` and `min_dist` do not change the map. Fails, leaving
// any installed map in place, with "capacity must be > 0", a message naming the limit for a
// capacity above 2^30, or a message naming a resolution or sensitivity that is not finite and
// > 0; and with "Failed to create buffer", "cb", "enc" when the device refuses.
void init_map(const stream::Stream& stream, std::size_t capacity, bool flag, float resolution, float sensitivity,
              float min_dist);

// Releases the map; does nothing without one.
void cleanup_map();

// Whether the process has a map (an empty one counts).
bool has_map();

// Occupied pool slots; 0 without a map.
std::uint32_t get_map_size();

// The mean of every occupied voxel, in slot order; empty without a map.
std::vector<std::array<float, 3>> get_map();

}  // namespace ostrel_metal
