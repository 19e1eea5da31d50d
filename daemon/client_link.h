// The daemon's record of one client connection (ClientLink): its bounded outbound queue of
// JSON lines and the writer thread that drains the queue into the socket. Every byte the
// daemon sends to a client goes through here: replies from the connection's reader and
// workers, event frames from session threads.
//
// Nobody who queues a line ever waits for the client: a line is offered without waiting, and
// a client that lets kOutboundQueueLimit lines pile up loses its connection. A feed (a
// session's replayed backlog) is queued the same way and its lines are made by the writer as
// it comes to them, so only the writer, the connection's own thread, waits for a slow client.
// queue_line, queue_feed, finish_connection and close_connection may be called from any
// thread. The link is shared (std::shared_ptr) by the reader, the workers and the registry's
// listeners; when the last holder lets go, the writer writes what is still queued, then shuts
// the socket down.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/shared/fd.h"

namespace parley {

// Lines a connection may have waiting for its writer before it is closed (a feed or an end
// marker counts as one).
inline constexpr size_t kOutboundQueueLimit = 4096;

// How long finish_connection lets the writer flush what is queued.
inline constexpr std::chrono::seconds kFinishWait{2};

// What putting an item into the outbound queue came to.
enum class Offer { taken, full, disconnected };

// Lines that the writer pulls one at a time when it comes to them, in place of lines queued
// ahead: what may be too long to keep in the queue, such as a session's backlog. All its lines
// must be written by its deadline. Called on the writer thread only.
class LineFeed {
 public:
  virtual ~LineFeed() = default;
  virtual std::chrono::steady_clock::time_point deadline() const = 0;
  // The next line, its "\n" included; none when the feed is done.
  virtual std::optional<std::string> next() = 0;
  // The deadline passed: the feed ends, and gives the line (or none) to write in place of
  // the rest.
  virtual std::optional<std::string> late() = 0;
};

// The bounded first-in first-out queue between a connection's producers and its writer.
// Producers never wait; the writer (its only receiver) waits for the next item.
class OutboundQueue {
 public:
  // Whole lines (JSON texts, each with its "\n") written together: the bytes [begin, end) of
  // a text that several connections may share, and how many lines they are.
  struct Lines {
    std::shared_ptr<const std::string> text;
    size_t begin = 0;
    size_t end = 0;
    size_t count = 1;
  };
  // Lines, a feed of lines, or an end marker: the writer fulfils the promise once every line
  // queued before it was written; a marker discarded unfulfilled breaks it.
  using Item = std::variant<Lines, std::shared_ptr<LineFeed>, std::promise<void>>;

  // `socket` is the writer's descriptor: while the writer is idle and nothing is queued, a
  // line is sent straight away without blocking, and only what the socket does not take at
  // once is queued. Lines therefore still leave in the order they were offered.
  OutboundQueue(size_t limit, int socket) : limit_(limit), socket_(socket) {}
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  Offer try_push(Item item);

  // The writer's receive: the next item, or none once the sending side is gone and nothing
  // is left. The writer counts as busy from the return until its next call.
  std::optional<Item> pop();

  // The last holder of the link has let go: the writer ends when the queue is empty.
  void close_sending();
  // The writer has stopped: later offers fail; what is queued is discarded.
  void close_receiving();

 private:
  const size_t limit_;
  const int socket_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> items_;
  size_t queued_lines_ = 0;  // the lines of `items_`, each feed and marker counted as one
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
  bool writer_busy_ = false;
};

class ClientLink {
 public:
  // Makes the link for an accepted socket (taken over; the writer thread owns it) and starts
  // its writer thread. Fails only when the thread cannot be started; the socket is then
  // closed.
  static std::expected<std::shared_ptr<ClientLink>, std::string> make(UniqueFd accepted,
                                                                      uint64_t id);

  ~ClientLink();
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;

  uint64_t id() const { return id_; }
  // False once the connection was closed, or its writer stopped; never true again.
  bool open() const { return open_->load(); }

 private:
  ClientLink(uint64_t id, UniqueFd shutdown_fd, std::shared_ptr<OutboundQueue> outbound,
             std::shared_ptr<std::atomic<bool>> open);

  friend void queue_line(ClientLink& link, std::string json);
  friend void queue_lines(ClientLink& link, std::shared_ptr<const std::string> text, size_t begin,
                          size_t end, size_t count);
  friend bool queue_feed(ClientLink& link, std::shared_ptr<LineFeed> feed);
  friend void finish_connections(const std::vector<ClientLink*>& links,
                                 std::chrono::steady_clock::time_point deadline);
  friend void close_connection(ClientLink& link);

  const uint64_t id_;
  std::shared_ptr<OutboundQueue> outbound_;
  std::shared_ptr<std::atomic<bool>> open_;  // shared with the writer thread
  std::mutex socket_lock_;                   // taken by close_connection alone
  UniqueFd socket_;  // a duplicate that serves only to shut the connection down
};

// Appends "\n" to the JSON text and offers the line without waiting. A closed link drops it;
// a full queue or a stopped writer closes the connection and drops it.
void queue_line(ClientLink& link, std::string json);

// Offers `count` whole lines, the bytes [begin, end) of `text` (each JSON text already followed
// by "\n"), as one item to be written together, without waiting, like queue_line. The text is
// shared, not copied: one serialisation serves every connection. They count as `count` lines
// against kOutboundQueueLimit.
void queue_lines(ClientLink& link, std::shared_ptr<const std::string> text, size_t begin,
                 size_t end, size_t count);

// Queues a feed without waiting, like queue_line: false (the feed dropped) when the link is
// closed, or the queue is full or its writer stopped, which closes the connection.
bool queue_feed(ClientLink& link, std::shared_ptr<LineFeed> feed);

// Lets the writer flush every line queued so far: returns once it has, by `deadline` at the
// latest (kFinishWait from now when none is given), or at once when the link is closed. Does
// not close the connection.
void finish_connection(ClientLink& link);
void finish_connection(ClientLink& link, std::chrono::steady_clock::time_point deadline);

// finish_connection for several links at once, within one kFinishWait for all of them.
void finish_connections(const std::vector<ClientLink*>& links);

// Marks the link closed and shuts the connection down in both directions: the reader then
// sees the end of the stream and the writer's next write fails.
void close_connection(ClientLink& link);

// Sends all of `data` on a socket without raising SIGPIPE; false when the peer is gone or a
// write fails.
bool send_all(int fd, std::string_view data);

}  // namespace parley
