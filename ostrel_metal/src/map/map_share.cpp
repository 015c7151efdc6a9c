#include "ostrel_metal/map_share.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "map/map_cell.hpp"
#include "map/map_share.hpp"
#include "ostrel_core/log.hpp"
#include "ostrel_core/never_destroyed.hpp"
#include "ostrel_metal/map.hpp"

namespace ostrel_metal {

namespace {

struct Shares {
  // Taking the first share (which may build the map) and giving up the last (which releases
  // it) happen under this lock, so that no user shares a map that is on its way out.
  std::mutex mutex;
  // Changed under the lock; the exit handler reads it without.
  std::atomic<std::size_t> count{0};
};

Shares& shares() {
  // Detached threads may give up their share while the process exits.
  static ostrel_core::NeverDestroyed<Shares> instance;
  return *instance;
}

}  // namespace

MapShare MapShare::acquire(const stream::Stream& stream, std::size_t capacity, float resolution,
                           float sensitivity) {
  // A later user shares the existing map, but its settings still get the checks and messages
  // of a map built from them.
  check_map_settings(capacity, resolution, sensitivity);
  Shares& s = shares();
  const std::lock_guard<std::mutex> lock(s.mutex);
  // The flag and the minimum distance do not change the map.
  if (!has_map()) init_map(stream, capacity, false, resolution, sensitivity, 0.0f);
  MapShare share;
  share.joined_others_ = s.count.fetch_add(1) > 0;
  share.held_ = true;
  return share;
}

std::size_t MapShare::holders() { return shares().count.load(); }

MapShare::MapShare(MapShare&& other) noexcept
    : held_(std::exchange(other.held_, false)), joined_others_(other.joined_others_) {}

MapShare& MapShare::operator=(MapShare&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::exchange(other.held_, false);
    joined_others_ = other.joined_others_;
  }
  return *this;
}

MapShare::~MapShare() { release(); }

void MapShare::release() noexcept {
  if (!std::exchange(held_, false)) return;
  Shares& s = shares();
  const std::lock_guard<std::mutex> lock(s.mutex);
  if (s.count.fetch_sub(1) != 1) return;
  try {
    cleanup_map();
  } catch (const std::exception& e) {
    // Only a map lock left poisoned refuses; the broken map then stays, as it would anyway.
    ostrel_core::log::warn("ostrel_metal::map", "the voxel map could not be released: {}", e.what());
  }
}

void release_unshared_map_at_exit() noexcept {
  Shares& s = shares();
  // Without taking the lock first: a process forked from one with a running pipeline inherits
  // a share, and may have inherited the lock held by a thread it does not have.
  if (s.count.load() > 0) return;
  const std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
  if (!lock.owns_lock() || s.count.load() > 0) return;
  // A map left poisoned by a failed thread is left alone.
  if (auto guard = map_cell().try_lock_unpoisoned()) (**guard).reset();
}

}  // namespace ostrel_metal
