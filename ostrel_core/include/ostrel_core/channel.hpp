#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ostrel_core/doorbell.hpp"
#include "ostrel_core/error.hpp"

namespace ostrel_core {

// Unbounded multi-producer, single-consumer FIFO queue between threads.
//
// `channel<T>()` returns the two ends. Senders are copyable; the channel counts them.
// Sending fails once the receiver is gone; receiving drains what was queued and then
// fails once every sender is gone. A channel made with a doorbell rings it after every item
// queued and when its last sender goes away, so that one receiver can wait on several.
namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::shared_ptr<Doorbell> doorbell;
};
}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::shared_ptr<Doorbell> doorbell = nullptr);

enum class TryRecvStatus { Item, Empty, Disconnected };

template <typename T>
struct TryRecv {
  TryRecvStatus status;
  std::optional<T> item;

  bool has_item() const { return status == TryRecvStatus::Item; }
  bool is_empty() const { return status == TryRecvStatus::Empty; }
  bool is_disconnected() const { return status == TryRecvStatus::Disconnected; }
};

inline constexpr const char* kSendOnClosedChannel = "sending on a closed channel";
inline constexpr const char* kRecvOnClosedChannel = "receiving on a closed channel";

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_ref();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item; throws Error(kSendOnClosedChannel) when the receiver is gone.
  void send(T item) const {
    if (!state_) throw Error(kSendOnClosedChannel);
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (!state_->receiver_alive) throw Error(kSendOnClosedChannel);
      state_->queue.push_back(std::move(item));
    }
    state_->ready.notify_one();
    if (state_->doorbell) state_->doorbell->ring();
  }

  // Drops this end early (as its destructor would).
  void close() { release(); }
  bool is_open() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::shared_ptr<Doorbell>);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void add_ref() {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) {
      state_->ready.notify_all();
      if (state_->doorbell) state_->doorbell->ring();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Blocks until an item is queued; throws Error(kRecvOnClosedChannel) once the queue is
  // empty and every sender is gone.
  T recv() {
    if (!state_) throw Error(kRecvOnClosedChannel);
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (state_->queue.empty()) throw Error(kRecvOnClosedChannel);
    T item = std::move(state_->queue.front());
    state_->queue.pop_front();
    return item;
  }

  // Waits at most `timeout` for an item: Item, Empty when the time ran out with nothing
  // queued, Disconnected once the queue is empty and every sender is gone.
  template <typename Rep, typename Period>
  TryRecv<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!state_) return {TryRecvStatus::Disconnected, std::nullopt};
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!state_->queue.empty()) {
      T item = std::move(state_->queue.front());
      state_->queue.pop_front();
      return {TryRecvStatus::Item, std::move(item)};
    }
    return {state_->senders == 0 ? TryRecvStatus::Disconnected : TryRecvStatus::Empty, std::nullopt};
  }

  TryRecv<T> try_recv() {
    if (!state_) return {TryRecvStatus::Disconnected, std::nullopt};
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->queue.empty()) {
      T item = std::move(state_->queue.front());
      state_->queue.pop_front();
      return {TryRecvStatus::Item, std::move(item)};
    }
    return {state_->senders == 0 ? TryRecvStatus::Disconnected : TryRecvStatus::Empty, std::nullopt};
  }

  // Drops this end early: later sends fail, queued items are released.
  void close() { release(); }
  bool is_open() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::shared_ptr<Doorbell>);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::shared_ptr<Doorbell> doorbell) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->doorbell = std::move(doorbell);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ostrel_core
