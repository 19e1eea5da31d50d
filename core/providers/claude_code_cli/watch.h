// The Claude Code runner's watch over its `claude` child, for the ways an agent can fail while
// it still runs: a message that claude never takes (ClaudeShared::take_by passes, or claude
// closes its input before it has read the message), and a child the runner found it can no
// longer talk to. Either is reported once, as a crash in plain words, and the child is ended,
// so that the session restarts or fails over as after any crash. A child whose input is gone
// because it has ended is left to its exit's own report, with its status.
//
// Threads: one watch thread per child, from the runner's `open` to its `close` (the
// destructor stops and joins it). `fail` and `input_usable` may be called from any thread.
// The watch's own fields are guarded by ClaudeShared::lock, which it never holds while it
// calls the sink, waits for the child's end or ends the child.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/providers/claude_code_cli/stream.h"
#include "core/providers/exit_phases.h"
#include "core/providers/provider.h"
#include "core/shared/process.h"

namespace parley {

// The crash of a claude found without its input while it runs on.
inline constexpr std::string_view kClaudeInputClosed =
    "claude closed its input but went on running, so it could take no more messages; parley "
    "stopped it";

class ClaudeWatch {
 public:
  ClaudeWatch(std::shared_ptr<ClaudeShared> shared, EventSink sink,
              std::shared_ptr<ExitPhases> exit, std::shared_ptr<ProcessHandle> child);
  // Stops the watch; a child it is ending is ended first.
  ~ClaudeWatch();
  ClaudeWatch(const ClaudeWatch&) = delete;
  ClaudeWatch& operator=(const ClaudeWatch&) = delete;

  // The child can no longer be used: `why` becomes a "crash" error (unless the runner is
  // stopping it anyway, or the session is being stopped), the child's exit reports nothing
  // more, and the watch ends the child. Only the first call counts. `claimed`: the caller
  // already took the child's end as its own (ExitPhases::lost() said so).
  void fail(const std::string& why, bool claimed = false);

  // Whether `fail` was called.
  bool failed() const;

  // Whether claude's input can still be written to. When it cannot and claude is not seen to
  // end within kAgentExitSettle, claude closed its input but runs on: that is a crash (`fail`).
  // A claude that ended is reported by its exit. Waits only when the input is gone.
  bool input_usable();

 private:
  void run();

  const std::shared_ptr<ClaudeShared> shared_;
  const EventSink sink_;
  const std::shared_ptr<ExitPhases> exit_;
  const std::shared_ptr<ProcessHandle> child_;
  // Under shared_->lock:
  bool failed_ = false;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace parley
