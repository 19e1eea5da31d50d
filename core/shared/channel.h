// An unbounded channel: many senders, one receiver. The hand-off between threads everywhere
// in the daemon (session commands, provider events, JSON-RPC writes, login URLs).
//
// A send fails once the receiver is gone. A receive reports "closed" once every sender is
// gone and the queue is empty. A one-answer reply is a channel with a single sender: when
// the command that holds the sender is dropped unanswered, the waiter sees "closed".
// Senders may be copied and used from any thread; the receiver belongs to one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace parley {

namespace channel_detail {
template <class T>
struct Core {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace channel_detail

enum class RecvStatus { value, timeout, closed };

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {
    attach();
  }
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`; false (and the value dropped) when the receiver is gone.
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }

  // Whether a receiver still exists.
  bool connected() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive;
  }

  void reset() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
    core_.reset();
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for the next value; none once every sender is gone and nothing is queued.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return pop(lock);
  }

  // Waits until `deadline` at the latest. `status` tells a time-out from a closed channel.
  template <class Clock, class Duration>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Duration> deadline,
                              RecvStatus* status = nullptr) {
    std::unique_lock lock(core_->mutex);
    bool woke = core_->ready.wait_until(
        lock, deadline, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!woke) {
      if (status) *status = RecvStatus::timeout;
      return std::nullopt;
    }
    auto value = pop(lock);
    if (status) *status = value ? RecvStatus::value : RecvStatus::closed;
    return value;
  }

  // Takes a queued value without waiting.
  std::optional<T> try_recv(RecvStatus* status = nullptr) {
    std::unique_lock lock(core_->mutex);
    auto value = pop(lock);
    if (status) {
      *status = value ? RecvStatus::value
                      : (core_->senders == 0 ? RecvStatus::closed : RecvStatus::timeout);
    }
    return value;
  }

  // Takes the value at the front without waiting, when there is one and `take` answers true
  // for it (called under the channel's lock: it must only look at the value).
  template <class Pred>
  std::optional<T> try_recv_if(Pred&& take) {
    std::unique_lock lock(core_->mutex);
    if (core_->queue.empty() || !take(std::as_const(core_->queue.front()))) return std::nullopt;
    return pop(lock);
  }

  // Takes everything queued now, without waiting.
  std::vector<T> drain() {
    std::vector<T> out;
    std::lock_guard lock(core_->mutex);
    while (!core_->queue.empty()) {
      out.push_back(std::move(core_->queue.front()));
      core_->queue.pop_front();
    }
    return out;
  }

  // Whether some sender still exists.
  bool has_senders() const {
    std::lock_guard lock(core_->mutex);
    return core_->senders > 0;
  }

  // Makes every later send fail and drops what is queued (outside the lock).
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    core_.reset();
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(core_->queue.front()));
    core_->queue.pop_front();
    return value;
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<channel_detail::Core<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace parley
