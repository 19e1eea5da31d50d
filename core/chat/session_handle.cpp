/*
 * Turns daemon calls on a session into commands on its command channel, most of them carrying a
 * fresh one-answer reply channel. The caller either waits on the reply's receiver itself or is
 * handed the receiver to wait on later. When a send fails, or a reply closes unanswered, the error
 * text is built here and gets the failure held in the shared status record. Only submit_message
 * writes the status, and it does so before it sends.
 */
#include "core/chat/session_handle.h"

#include <fmt/format.h>

namespace parley {
namespace {

// `text`, then what ended the session when a failure did.
std::string with_failure(const SessionHandle& handle, std::string text) {
  // The failure is read from the shared record when the error is built, so it names whatever ended
  // the session by then; an empty failure adds nothing.
  if (std::string failure = handle.status->failure(); !failure.empty()) {
    text += ": " + failure;
  }
  return text;
}

std::string no_longer_running(const SessionHandle& handle) {
  return with_failure(handle, fmt::format("session {} is no longer running", handle.id));
}

// Waits for the one answer; `closed` is the text when the command was dropped unanswered.
ReplyResult wait_answer(const SessionHandle& handle, ReplyReceiver& receiver, std::string closed) {
  // recv gives no answer when the reply was dropped unanswered; that case becomes `closed` plus
  // the failure, never a success.
  if (auto answer = receiver.recv()) return std::move(*answer);
  return std::unexpected(with_failure(handle, std::move(closed)));
}

}  // namespace

void answer(Reply& reply, ReplyResult result) {
  reply.send(std::move(result));
  reply.reset();
}

std::expected<void, std::string> submit_message(const SessionHandle& handle, std::string text) {
  // Any other status, such as idle or stopped, is left as it is; the write happens even when the
  // send below fails.
  handle.status->write([](Snapshot& s) {
    if (s.status == kStatusWaiting || s.status == kStatusBusy) s.status = kStatusBusy;
  });
  auto [reply, receiver] = make_channel<ReplyResult>();
  if (!handle.sender.send(
          SessionCommand{SessionCommand::Send{std::move(reply), std::move(text)}})) {
    return std::unexpected(no_longer_running(handle));
  }
  return wait_answer(handle, receiver,
                     fmt::format("session {} stopped before accepting the message", handle.id));
}

std::expected<ReplyReceiver, std::string> submit_settings(const SessionHandle& handle,
                                                          std::vector<Setting> settings) {
  auto [reply, receiver] = make_channel<ReplyResult>();
  if (!handle.sender.send(
          SessionCommand{SessionCommand::Settings{std::move(settings), std::move(reply)}})) {
    return std::unexpected(no_longer_running(handle));
  }
  return std::move(receiver);
}

std::expected<void, std::string> await_settings(const SessionHandle& handle,
                                                std::vector<Setting> settings) {
  auto receiver = submit_settings(handle, std::move(settings));
  // A failed send is passed on as is, since it already names the ended session.
  if (!receiver) return std::unexpected(std::move(receiver.error()));
  return wait_answer(handle, *receiver,
                     fmt::format("session {} stopped while saving settings", handle.id));
}

std::expected<void, std::string> submit_setting(const SessionHandle& handle, Setting setting) {
  std::vector<Setting> one;
  one.push_back(std::move(setting));
  return await_settings(handle, std::move(one));
}

std::expected<ReplyReceiver, std::string> request_startup(const SessionHandle& handle) {
  auto [reply, receiver] = make_channel<ReplyResult>();
  if (!handle.sender.send(SessionCommand{SessionCommand::Open{std::move(reply)}})) {
    return std::unexpected(no_longer_running(handle));
  }
  return std::move(receiver);
}

bool request_stop(const SessionHandle& handle) {
  if (handle.halted) handle.halted->store(true);
  return handle.sender.send(SessionCommand{SessionCommand::Stop{}});
}

Snapshot read_snapshot(const SessionHandle& handle) {
  return handle.status->read();
}

}  // namespace parley
