// The daemon's way into a session thread: the commands a session thread takes, the
// one-answer replies it gives, the subscriber it hands new events to, and the handle (a
// sender of the session's command channel plus its shared status record).
//
// Threads: every function here is called on daemon threads (request workers, the registry,
// the idle reaper) and may be called by several at once on the same handle. None holds a
// lock while it sends or waits; the status record's lock is taken only to copy or assign.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/chat/session_settings.h"
#include "core/chat/status_record.h"
#include "core/providers/provider.h"
#include "core/session/event.h"
#include "core/shared/channel.h"

namespace parley {

// The single answer to a command: success, or an error text. A reply whose command is
// dropped unanswered reads as closed to the waiter.
using ReplyResult = std::expected<void, std::string>;
using Reply = Sender<ReplyResult>;
using ReplyReceiver = Receiver<ReplyResult>;

// Sends the one answer and releases the reply; an answer nobody waits for is dropped.
void answer(Reply& reply, ReplyResult result);

struct SessionCommand {
  // Sent by the session thread to itself when it starts: run the start-up scan.
  struct Startup {};
  // The `open` operation: run the start-up scan, then answer.
  struct Open {
    Reply reply;
  };
  // A user message: store it as pending, answer, then deliver.
  struct Send {
    Reply reply;
    std::string text;
  };
  // One event of a runner, from the runner's own threads through its EventSink, and beside
  // it, never inside it, the engine's own bookkeeping of the event.
  struct ProviderEvent {
    Event event;
    // What the sink added to the session's intake for it.
    size_t weight = 0;
    // The epoch of the runner whose sink sent it; none for one sent in no runner's name.
    std::optional<uint64_t> epoch;
    // What the driver noted beside it: the generation of the shared process whose end it
    // reports, and what a send's confirmation confirms the message as.
    std::optional<uint64_t> generation;
    std::optional<ConfirmedAs> confirmed_as;
  };
  // Apply these settings in order, stopping at the first failure, then answer.
  struct Settings {
    std::vector<Setting> settings;
    Reply reply;
  };
  // Leave the command loop and shut the session down.
  struct Stop {};
  // Sent by the thread that closes a stopping session's runners once they are closed: the
  // session thread takes their events until then.
  struct RunnersClosed {};

  std::variant<Startup, Open, Send, ProviderEvent, Settings, Stop, RunnersClosed> kind;
};

using CommandSender = Sender<SessionCommand>;
using CommandReceiver = Receiver<SessionCommand>;

// A new event as the session hands it over, with the session's public state right after the
// event took effect (shared by consecutive events the state did not change between).
struct LoggedEvent {
  Event event;
  std::shared_ptr<const Snapshot> after;
};

// The shared, immutable callable through which a session thread hands its new events, by
// value and in order, to the daemon. Called only on the session thread; it must not block on a
// client. A default-made subscriber drops every event.
class EventSubscriber {
 public:
  using Body = std::function<void(std::vector<LoggedEvent>)>;

  EventSubscriber() = default;
  explicit EventSubscriber(Body body) : body_(std::make_shared<const Body>(std::move(body))) {}

  // The events of one hand-over, in log order.
  void operator()(std::vector<LoggedEvent> events) const {
    if (body_ && *body_) (*body_)(std::move(events));
  }

 private:
  std::shared_ptr<const Body> body_;
};

// Made by load_session together with the session's state; kept by the daemon's registry.
// Copies are further ways into the same session.
struct SessionHandle {
  CommandSender sender;
  std::string id;
  std::shared_ptr<StatusRecord> status;  // the same record the session's state writes
  // The session's stop request, which its runners' writes to a stalled agent give up on.
  std::shared_ptr<std::atomic<bool>> halted;
};

// Hands a user message to the session and waits until it is stored as pending (delivery
// follows the answer). Marks a "waiting" or "busy" session "busy" before sending, so that a
// message on its way already keeps the session from counting as idle.
std::expected<void, std::string> submit_message(const SessionHandle& handle, std::string text);

// Queues settings without waiting: the reply's receiving end, or an error text.
std::expected<ReplyReceiver, std::string> submit_settings(const SessionHandle& handle,
                                                          std::vector<Setting> settings);

// Queues settings and waits for them to be applied.
std::expected<void, std::string> await_settings(const SessionHandle& handle,
                                                std::vector<Setting> settings);

// await_settings with one setting.
std::expected<void, std::string> submit_setting(const SessionHandle& handle, Setting setting);

// Queues the start-up command of `open` without waiting: the reply's receiving end (answered
// after the start-up scan), or an error text.
std::expected<ReplyReceiver, std::string> request_startup(const SessionHandle& handle);

// Queues the stop command, after marking the session halted so that nothing the session
// thread may be doing waits on an agent any longer; false when the thread has already ended.
bool request_stop(const SessionHandle& handle);

// A copy of the whole status record.
Snapshot read_snapshot(const SessionHandle& handle);

}  // namespace parley
