#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarn::localmap {

// A fixed-size hash index from voxel key to slot number: open addressing with linear
// probing and backward-shift deletion. It is sized once for a number of keys and never
// allocates after construction.
class KeyIndex {
 public:
  explicit KeyIndex(std::size_t max_keys);

  std::optional<std::uint64_t> find(std::uint32_t key) const;
  // Inserts the key or replaces its value. Throws BrokenInvariant when the index already
  // holds `max_keys` other keys.
  void insert(std::uint32_t key, std::uint64_t value);
  // Removes the key; false when it was absent.
  bool erase(std::uint32_t key);
  void clear();

  std::size_t size() const { return size_; }
  std::size_t max_keys() const { return max_keys_; }

 private:
  static constexpr std::uint64_t kVacant = ~std::uint64_t{0};

  struct Entry {
    std::uint32_t key = 0;
    std::uint64_t value = kVacant;
  };

  std::size_t home(std::uint32_t key) const;

  std::vector<Entry> table_;
  std::size_t mask_;
  std::size_t max_keys_;
  std::size_t size_ = 0;
};

}  // namespace quarn::localmap
