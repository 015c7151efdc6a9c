#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "ostrel_core/error.hpp"

namespace ostrel_core {

// A value behind a mutex. A guard that is destroyed while an exception unwinds through
// its scope poisons the value: the holder failed half-way and the value may be
// inconsistent. Later `lock()` calls then throw; `try_lock_unpoisoned()` lets a caller
// that must not throw (a destructor, a delivery path) find out instead.
template <typename T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_relaxed);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Guarded() = default;
  template <typename... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks for the lock; throws Error when a previous holder failed while holding it.
  Guard lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load(std::memory_order_relaxed)) {
      throw Error("poisoned lock: another thread failed while holding it");
    }
    return Guard(this, std::move(lock));
  }

  // Blocks for the lock; empty when the value is poisoned.
  std::optional<Guard> try_lock_unpoisoned() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_.load(std::memory_order_relaxed)) return std::nullopt;
    return Guard(this, std::move(lock));
  }

  // Blocks for the lock and gives access even to a poisoned value, which stays poisoned: for
  // an owner that must release the value whatever state it is in (a destructor).
  Guard lock_ignoring_poison() {
    std::unique_lock<std::mutex> lock(mutex_);
    return Guard(this, std::move(lock));
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace ostrel_core
