// A bounded broadcast channel: every receiver sees every value sent after it
// subscribed, in order, as long as it keeps up.
//
// The channel holds the last `capacity` values. A sender never waits: when the
// buffer is full the oldest value is overwritten. A receiver that fell more
// than `capacity` values behind is told once that it lagged, with how many
// values it missed, and then goes on from the oldest value still held:
//
//   capacity 4, values 1..7 sent, receiver still at 1:
//     held:      [4 5 6 7]
//     recv() →   Lagged(3), then 4, 5, 6, 7, then waits (or Closed)
//
// When the last sender is gone, receivers get the values still held and then
// Closed. A send with no receiver drops the value (it is not kept for later
// subscribers: a new receiver starts after the last value sent).
//
// Threads: senders and receivers may live on any threads; one receiver is
// used by one thread at a time. A receiver keeps the buffer alive, never the
// owner of the sender. A receiver read with try_recv by a thread that waits
// on several sources can have a notify rung at every send and at the end
// (listen).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "runtime/notify.hpp"

namespace tarnelo::platform::runtime {

enum class RecvStatus : std::uint8_t {
  Value,   // `value` holds the next value
  Lagged,  // `missed` values were overwritten before this receiver saw them
  Closed,  // every sender is gone and every held value was received
  Empty,   // nothing new yet (try_recv and recv_for only)
};

template <class T>
struct Received {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;
  std::uint64_t missed = 0;
};

template <class T>
class Broadcast {
  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> held;           // held.front() has sequence number `first`
    std::uint64_t first = 0;      // sequence number of the oldest held value
    std::uint64_t next = 0;       // sequence number of the next value sent
    std::size_t capacity;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    Listeners listeners;
  };

 public:
  class Receiver;

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : shared_(other.shared_) { attach(); }
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        detach();
        shared_ = other.shared_;
        attach();
      }
      return *this;
    }
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        detach();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Sender() { detach(); }

    // Sends a copy to every receiver. false (and the value dropped) when there
    // is no receiver.
    bool send(T value) {
      if (!shared_) return false;
      {
        std::lock_guard lock(shared_->mutex);
        if (shared_->receivers == 0) return false;
        shared_->held.push_back(std::move(value));
        ++shared_->next;
        if (shared_->held.size() > shared_->capacity) {
          shared_->held.pop_front();
          ++shared_->first;
        }
        shared_->listeners.ring();
      }
      shared_->cv.notify_all();
      return true;
    }

    // A new receiver that starts after the last value sent.
    Receiver subscribe() const { return Receiver(shared_); }

    std::size_t receiver_count() const {
      if (!shared_) return 0;
      std::lock_guard lock(shared_->mutex);
      return shared_->receivers;
    }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { attach(); }
    void attach() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
    void detach() {
      if (!shared_) return;
      bool last = false;
      {
        std::lock_guard lock(shared_->mutex);
        last = --shared_->senders == 0;
        if (last) shared_->listeners.ring();
      }
      if (last) shared_->cv.notify_all();
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept
        : shared_(std::move(other.shared_)), pos_(other.pos_), listener_(std::move(other.listener_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        detach();
        shared_ = std::move(other.shared_);
        pos_ = other.pos_;
        listener_ = std::move(other.listener_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { detach(); }

    // Waits for the next value, a lag notice or the end.
    Received<T> recv() {
      if (!shared_) return {RecvStatus::Closed, std::nullopt, 0};
      std::unique_lock lock(shared_->mutex);
      shared_->cv.wait(lock, [&] { return pos_ < shared_->next || shared_->senders == 0; });
      return take(lock);
    }

    // Like recv, but answers Empty after `timeout` without news.
    template <class Rep, class Period>
    Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
      if (!shared_) return {RecvStatus::Closed, std::nullopt, 0};
      std::unique_lock lock(shared_->mutex);
      shared_->cv.wait_for(lock, timeout, [&] { return pos_ < shared_->next || shared_->senders == 0; });
      return take(lock);
    }

    // Like recv, but answers Empty as soon as `stop` is requested.
    Received<T> recv(std::stop_token stop) {
      if (!shared_) return {RecvStatus::Closed, std::nullopt, 0};
      // Wakes the wait below; it takes the mutex so that the wake-up cannot
      // fall between the waiter's check and its sleep. Made before the lock
      // is taken: a stop requested already runs it right here.
      Shared* s = shared_.get();
      std::stop_callback wake(stop, [s] {
        std::lock_guard lock(s->mutex);
        s->cv.notify_all();
      });
      std::unique_lock lock(shared_->mutex);
      shared_->cv.wait(lock, [&] { return pos_ < shared_->next || shared_->senders == 0 || stop.stop_requested(); });
      return take(lock);
    }

    // Every send and the end from now on also ring `n`, for as long as this
    // receiver lives (one listener per receiver; a second replaces it).
    void listen(std::shared_ptr<Notify> n) {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      if (listener_) shared_->listeners.remove(listener_.get());
      listener_ = std::move(n);
      shared_->listeners.add(listener_);
    }

    // Never waits.
    Received<T> try_recv() {
      if (!shared_) return {RecvStatus::Closed, std::nullopt, 0};
      std::unique_lock lock(shared_->mutex);
      return take(lock);
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      ++shared_->receivers;
      pos_ = shared_->next;
    }
    void detach() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      --shared_->receivers;
      if (listener_) shared_->listeners.remove(listener_.get());
      listener_.reset();
      shared_.reset();
    }
    Received<T> take(std::unique_lock<std::mutex>&) {
      Shared& s = *shared_;
      if (pos_ < s.first) {
        const std::uint64_t missed = s.first - pos_;
        pos_ = s.first;
        return {RecvStatus::Lagged, std::nullopt, missed};
      }
      if (pos_ < s.next) {
        Received<T> r{RecvStatus::Value, s.held[static_cast<std::size_t>(pos_ - s.first)], 0};
        ++pos_;
        return r;
      }
      if (s.senders == 0) return {RecvStatus::Closed, std::nullopt, 0};
      return {RecvStatus::Empty, std::nullopt, 0};
    }

    std::shared_ptr<Shared> shared_;
    std::uint64_t pos_ = 0;
    std::shared_ptr<Notify> listener_;
  };

  // A channel holding up to `capacity` values, with its first receiver.
  static std::pair<Sender, Receiver> channel(std::size_t capacity) {
    auto shared = std::make_shared<Shared>(capacity);
    Sender sender(shared);
    Receiver receiver(shared);
    return {std::move(sender), std::move(receiver)};
  }
};

}  // namespace tarnelo::platform::runtime
