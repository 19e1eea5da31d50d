// The daemon's side of one JSON-RPC 2.0 conversation with a Codex app-server over the child's
// standard streams: requests sent from any thread, each waiting only for its own answer, and
// the sorting of every line the app-server writes into an answer, a request of its own
// (refused) or a notification. Needs no codex: a child handle, a queue of lines for the
// child's input and the waiters are all it holds.
//
// Threads: any number of requesters at once; the line handler runs on the child's
// output-reader thread; a writer thread (appserver.h) writes the queued lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/providers/reply_waiters.h"
#include "core/shared/channel.h"
#include "core/shared/json.h"
#include "core/shared/process.h"

namespace parley {

// The requests that wait for their response, by request id. A waiter is taken out exactly
// once: by the line handler when the response comes, by the request itself when it cannot be
// sent, its time runs out or its session is being stopped, or when the child is gone.
using PendingRequests = ReplyWaiters<uint64_t>;

// One app-server's JSON-RPC conversation.
struct JsonRpcConnection {
  std::shared_ptr<ProcessHandle> child;
  std::shared_ptr<PendingRequests> pending = std::make_shared<PendingRequests>();
  std::atomic<uint64_t> next_id{1};  // never reused; the first request is "initialize", id 1
  // The writer thread's queue of lines for the child's input. Its only strong holder; the line
  // handler holds it weakly, so that the app-server record alone keeps the writer alive.
  std::shared_ptr<const Sender<Json>> lines;
  // Set once a line could not be written to a child that still ran: its input is gone for
  // good, and the child is being ended.
  std::shared_ptr<std::atomic<bool>> input_lost = std::make_shared<std::atomic<bool>>(false);

  // Whether the child runs and still takes input.
  bool usable() const { return child && child->is_running() && !input_lost->load(); }
};

// Sends one request and waits up to `timeout` for its answer: the response's "result" (null
// when it has none), or "<method>: <message>[ (<data>)]" for an error response,
// "<method> timed out after <n>s", or "codex app-server is not running (wanted <method>)".
// Null params leave the "params" key out. Once `halt` reads true (a session being stopped, or
// the daemon's shutdown notice) nothing is waited for: a request is still sent, and then given
// up at once.
std::expected<Json, std::string> rpc_request(JsonRpcConnection& rpc, std::string_view method,
                                             Json params, std::chrono::seconds timeout,
                                             const std::atomic<bool>* halt = nullptr);

// The text of a wait given up because the caller's session is being stopped, or the daemon
// is shutting down (which stops every session).
std::string given_up_text(std::string_view what);

// Every waiting request of the connection ends with `message` as its error, in id order.
void fail_pending(PendingRequests& pending, const std::string& message);

// What the standard-output callback of an app-server holds.
struct LineContext {
  // Where replies to the app-server's own requests are queued for the writer thread.
  std::weak_ptr<const Sender<Json>> replies;
  std::function<void(std::string_view method, const Json& params)> notify;
  std::shared_ptr<PendingRequests> pending;
};

// Sorts one output line into a response (handed to its waiter), a request from the
// app-server (refused with -32601) or a notification (handed to `notify`). Anything that is
// not a JSON object with members is ignored. Output-reader thread only.
void app_server_line(const LineContext& context, std::string_view line);

}  // namespace parley
