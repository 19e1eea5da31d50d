#include "daemon/client_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "core/shared/os_error.h"

namespace parley {
namespace {

// A close-on-exec duplicate numbered 3 or higher, so that it can never stand in for a
// standard stream.
UniqueFd duplicate_socket(int fd) {
  return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

enum class Sent { all, failed, late };

// Sends all of `data` unless the peer does not take it by `deadline`; `data` keeps what is
// left unsent.
Sent send_until(int fd, std::string_view& data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      return Sent::failed;
    }
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Sent::late;
    pollfd ready{fd, POLLOUT, 0};
    int waited = static_cast<int>(std::min<int64_t>(left.count(), 1000));
    if (::poll(&ready, 1, waited) < 0 && errno != EINTR) return Sent::failed;
  }
  return Sent::all;
}

// Writes a feed's lines until it is done, by its deadline; past it, the feed's last line in
// place of the rest (after what was begun of a line, which must end whole). False when a
// write fails.
bool write_feed(int fd, LineFeed& feed) {
  auto deadline = feed.deadline();
  while (auto line = feed.next()) {
    std::string_view rest = *line;
    switch (send_until(fd, rest, deadline)) {
      case Sent::all:
        continue;
      case Sent::failed:
        return false;
      case Sent::late: {
        std::optional<std::string> last = feed.late();
        if (rest.size() < line->size() && !send_all(fd, rest)) return false;
        return !last || send_all(fd, *last);
      }
    }
  }
  return true;
}

// The writer: writes the queued lines in order until a write fails or the sending side is
// gone, then shuts the socket down and closes it.
void connection_writer(std::shared_ptr<OutboundQueue> outbound,
                       std::shared_ptr<std::atomic<bool>> open, UniqueFd socket) {
  try {
    while (auto item = outbound->pop()) {
      if (auto* lines = std::get_if<OutboundQueue::Lines>(&*item)) {
        std::string_view bytes(lines->text->data() + lines->begin, lines->end - lines->begin);
        if (!send_all(socket.get(), bytes)) break;
      } else if (auto* feed = std::get_if<std::shared_ptr<LineFeed>>(&*item)) {
        if (!write_feed(socket.get(), **feed)) break;
      } else {
        std::get<std::promise<void>>(*item).set_value();
      }
    }
  } catch (...) {
    // Stops the writer like a failed write.
  }
  outbound->close_receiving();
  open->store(false);
  ::shutdown(socket.get(), SHUT_RDWR);
}

}  // namespace

namespace {

size_t line_count(const OutboundQueue::Item& item) {
  if (const auto* lines = std::get_if<OutboundQueue::Lines>(&item)) return lines->count;
  return 1;
}

}  // namespace

Offer OutboundQueue::try_push(Item item) {
  {
    std::lock_guard lock(mutex_);
    if (receiving_closed_) return Offer::disconnected;
    size_t count = line_count(item);
    if (queued_lines_ + count > limit_) return Offer::full;
    if (auto* lines = std::get_if<Lines>(&item); lines && items_.empty() && !writer_busy_) {
      // The socket is still the writer's: it is closed only after receiving_closed_ is set.
      size_t size = lines->end - lines->begin;
      ssize_t n =
          ::send(socket_, lines->text->data() + lines->begin, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n == static_cast<ssize_t>(size)) return Offer::taken;
      if (n > 0) lines->begin += static_cast<size_t>(n);
    }
    queued_lines_ += count;
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
  return Offer::taken;
}

// g++ 12 takes the members of a variant moved out of the deque for maybe uninitialized, at
// -O2 only: a known false positive of its variant moves.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<OutboundQueue::Item> OutboundQueue::pop() {
  std::unique_lock lock(mutex_);
  writer_busy_ = false;
  ready_.wait(lock, [&] { return !items_.empty() || sending_closed_; });
  if (items_.empty()) return std::nullopt;
  queued_lines_ -= line_count(items_.front());
  Item item = std::move(items_.front());
  items_.pop_front();
  writer_busy_ = true;
  return item;
}
#pragma GCC diagnostic pop

void OutboundQueue::close_sending() {
  {
    std::lock_guard lock(mutex_);
    sending_closed_ = true;
  }
  ready_.notify_all();
}

void OutboundQueue::close_receiving() {
  std::deque<Item> dropped;  // destroyed outside the lock: breaks any end marker's promise
  std::lock_guard lock(mutex_);
  receiving_closed_ = true;
  dropped.swap(items_);
  queued_lines_ = 0;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ClientLink::ClientLink(uint64_t id, UniqueFd shutdown_fd, std::shared_ptr<OutboundQueue> outbound,
                       std::shared_ptr<std::atomic<bool>> open)
    : id_(id),
      outbound_(std::move(outbound)),
      open_(std::move(open)),
      socket_(std::move(shutdown_fd)) {}

std::expected<std::shared_ptr<ClientLink>, std::string> ClientLink::make(UniqueFd accepted,
                                                                         uint64_t id) {
  // Without the duplicate the link still works; it can then only be shut down by its writer.
  UniqueFd shutdown_fd = duplicate_socket(accepted.get());
  auto outbound = std::make_shared<OutboundQueue>(kOutboundQueueLimit, accepted.get());
  auto open = std::make_shared<std::atomic<bool>>(true);
  try {
    std::thread(connection_writer, outbound, open, std::move(accepted)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected("cannot start a connection writer: " + os_error_text(e.code().value()));
  }
  return std::shared_ptr<ClientLink>(
      new ClientLink(id, std::move(shutdown_fd), std::move(outbound), std::move(open)));
}

ClientLink::~ClientLink() {
  outbound_->close_sending();
}

void queue_line(ClientLink& link, std::string json) {
  json.push_back('\n');
  size_t size = json.size();
  queue_lines(link, std::make_shared<const std::string>(std::move(json)), 0, size, 1);
}

void queue_lines(ClientLink& link, std::shared_ptr<const std::string> text, size_t begin,
                 size_t end, size_t count) {
  if (!link.open() || count == 0) return;
  OutboundQueue::Lines lines{std::move(text), begin, end, count};
  if (link.outbound_->try_push(std::move(lines)) != Offer::taken) close_connection(link);
}

bool queue_feed(ClientLink& link, std::shared_ptr<LineFeed> feed) {
  if (!link.open()) return false;
  if (link.outbound_->try_push(std::move(feed)) == Offer::taken) return true;
  close_connection(link);
  return false;
}

void finish_connections(const std::vector<ClientLink*>& links,
                        std::chrono::steady_clock::time_point deadline) {
  std::vector<std::future<void>> waits;
  for (ClientLink* link : links) {
    if (!link->open()) continue;
    std::promise<void> marker;
    std::future<void> reached = marker.get_future();
    if (link->outbound_->try_push(std::move(marker)) != Offer::taken) {
      close_connection(*link);
      continue;
    }
    waits.push_back(std::move(reached));
  }
  for (auto& reached : waits) reached.wait_until(deadline);
}

void finish_connection(ClientLink& link) {
  finish_connection(link, std::chrono::steady_clock::now() + kFinishWait);
}

void finish_connection(ClientLink& link, std::chrono::steady_clock::time_point deadline) {
  finish_connections({&link}, deadline);
}

void finish_connections(const std::vector<ClientLink*>& links) {
  finish_connections(links, std::chrono::steady_clock::now() + kFinishWait);
}

void close_connection(ClientLink& link) {
  link.open_->store(false);
  std::lock_guard lock(link.socket_lock_);
  if (link.socket_) {
    ::shutdown(link.socket_.get(), SHUT_RDWR);
    link.socket_.reset();
  }
}

}  // namespace parley
