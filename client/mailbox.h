// The client's hand-off between its socket reader thread and the command's thread: an
// unbounded queue with any number of senders and one receiver. A send fails once the
// receiver is gone; a receive reports the end once every sender is gone and the queue is
// drained. The reader never waits on it, so a slow command cannot stall the socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace parley {

namespace mailbox_detail {
template <class T>
struct Shared {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<T> items;    // guarded by lock
  int senders = 0;        // guarded by lock
  bool receiving = true;  // guarded by lock
};
}  // namespace mailbox_detail

template <class T>
class MailSender {
 public:
  MailSender() = default;
  explicit MailSender(std::shared_ptr<mailbox_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {
    join();
  }
  MailSender(const MailSender& other) : shared_(other.shared_) { join(); }
  MailSender(MailSender&& other) noexcept = default;
  MailSender& operator=(MailSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~MailSender() { leave(); }

  // Queues the item; false when the receiver is gone (the item is dropped).
  bool send(T item) const {
    if (!shared_) return false;
    std::unique_lock guard(shared_->lock);
    if (!shared_->receiving) return false;
    shared_->items.push_back(std::move(item));
    guard.unlock();
    shared_->changed.notify_one();
    return true;
  }

 private:
  void join() {
    if (!shared_) return;
    std::lock_guard guard(shared_->lock);
    ++shared_->senders;
  }
  void leave() {
    if (!shared_) return;
    std::unique_lock guard(shared_->lock);
    bool last = --shared_->senders == 0;
    guard.unlock();
    if (last) shared_->changed.notify_all();
    shared_.reset();
  }

  std::shared_ptr<mailbox_detail::Shared<T>> shared_;
};

enum class MailStatus { item, timed_out, closed };

template <class T>
class MailReceiver {
 public:
  MailReceiver() = default;
  explicit MailReceiver(std::shared_ptr<mailbox_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {}
  MailReceiver(MailReceiver&&) noexcept = default;
  MailReceiver& operator=(MailReceiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~MailReceiver() { close(); }

  // Blocks for the next item; none once every sender is gone and nothing is queued.
  std::optional<T> receive() {
    MailStatus status;
    return receive_until(std::chrono::steady_clock::time_point::max(), status);
  }

  // Blocks until `deadline` at the latest; `status` tells a time-out from the end.
  std::optional<T> receive_until(std::chrono::steady_clock::time_point deadline,
                                 MailStatus& status) {
    std::unique_lock guard(shared_->lock);
    auto ready = [&] { return !shared_->items.empty() || shared_->senders == 0; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      shared_->changed.wait(guard, ready);
    } else if (!shared_->changed.wait_until(guard, deadline, ready)) {
      status = MailStatus::timed_out;
      return std::nullopt;
    }
    if (shared_->items.empty()) {
      status = MailStatus::closed;
      return std::nullopt;
    }
    std::optional<T> item(std::move(shared_->items.front()));
    shared_->items.pop_front();
    status = MailStatus::item;
    return item;
  }

  // Refuses every later send and drops whatever is queued.
  void close() {
    if (!shared_) return;
    std::deque<T> dropped;
    {
      std::lock_guard guard(shared_->lock);
      shared_->receiving = false;
      dropped.swap(shared_->items);
    }
    shared_.reset();
  }

 private:
  std::shared_ptr<mailbox_detail::Shared<T>> shared_;
};

template <class T>
std::pair<MailSender<T>, MailReceiver<T>> make_mailbox() {
  auto shared = std::make_shared<mailbox_detail::Shared<T>>();
  return {MailSender<T>(shared), MailReceiver<T>(shared)};
}

}  // namespace parley
