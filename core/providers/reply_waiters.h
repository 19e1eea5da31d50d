// The matching of answers to the requests that wait for them, built once for the drivers that
// ask their agents something over its streams: Codex's JSON-RPC requests (by numeric id) and
// Claude's control requests (by request id). A requester registers before its request goes
// out, so that an answer that comes at once still finds it; the agent's output reader hands
// each answer to the one waiter of its id; a requester that gives up forgets its id, and an
// answer that comes later finds nobody.
//
// Threads: any number of requesters and one reader at once. One mutex guards the table; it is
// held only to look up, add or take out, and for the hand-over of an answer, which never
// blocks (a send on a channel whose receiver may be gone).
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "core/shared/channel.h"
#include "core/shared/json.h"

namespace parley {

template <class Id>
class ReplyWaiters {
 public:
  ReplyWaiters() = default;
  ReplyWaiters(const ReplyWaiters&) = delete;
  ReplyWaiters& operator=(const ReplyWaiters&) = delete;

  // The receiving end of the one answer to `id`. A waiter already there under the id is
  // replaced (its receiver reads closed).
  Receiver<Json> expect(Id id) {
    auto [sender, receiver] = make_channel<Json>();
    std::lock_guard guard(lock_);
    waiting_.insert_or_assign(std::move(id), std::move(sender));
    return std::move(receiver);
  }

  // Hands `answer` to the waiter of `id` and forgets it: false when nobody waits for the id.
  template <class Key>
  bool answer(const Key& id, Json answer) {
    std::lock_guard guard(lock_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return false;
    Sender<Json> waiter = std::move(it->second);
    waiting_.erase(it);
    waiter.send(std::move(answer));  // a requester that gave up meanwhile is ignored
    return true;
  }

  // The requester of `id` gives up: an answer that comes later finds nobody.
  template <class Key>
  void forget(const Key& id) {
    std::lock_guard guard(lock_);
    if (auto it = waiting_.find(id); it != waiting_.end()) waiting_.erase(it);
  }

  // The other side is gone: every waiter gets `answer`, in id order, and is forgotten.
  void answer_all(const Json& answer) {
    std::map<Id, Sender<Json>, std::less<>> taken;
    {
      std::lock_guard guard(lock_);
      taken.swap(waiting_);
    }
    for (auto& [id, waiter] : taken) waiter.send(answer);
  }

  // Whether no request waits for its answer.
  bool empty() const {
    std::lock_guard guard(lock_);
    return waiting_.empty();
  }

 private:
  mutable std::mutex lock_;
  std::map<Id, Sender<Json>, std::less<>> waiting_;
};

}  // namespace parley
