// A long-lived child program streamed line by line: every agent, the shared app-servers, the
// login commands. The caller describes the child in a `SpawnSpec` with callbacks for its
// output lines and its exit; the `ProcessHandle` writes lines to its input and stops it,
// gracefully (`terminate_process`) or at once (releasing the last reference).
//
// Threads: each handle has a reader per output stream that has a callback and an exit
// watcher; the callbacks run on them, possibly at the same time, and must not call
// `terminate_process` on their own handle (it waits for running callbacks). A callback
// gate guarantees that once `terminate_process` has returned no callback runs or starts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/shared/channel.h"
#include "core/shared/fd.h"
#include "core/shared/json.h"

namespace parley {

// How long a write to a child's input may make no progress (the child does not read)
// before it fails: a wedged child must not wedge the thread that talks to it.
inline constexpr std::chrono::milliseconds kStdinStallLimit = std::chrono::seconds(30);

// What to start. Owned by the caller until `spawn_streaming` takes it.
struct SpawnSpec {
  std::vector<std::string> argv;  // the program first, then its arguments
  // Set in the child's environment in order (a later pair for a name wins), after the
  // composed login environment; then every name of `env_remove` is removed.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> env_remove;
  std::optional<std::string> working_dir;
  // Called on the handle's threads, from any thread, possibly at the same time as each
  // other. A line arrives without its line end; empty lines and lines that are not valid
  // UTF-8 are skipped. A stream without a callback goes to the null device.
  std::function<void(std::string_view line)> on_stdout;
  std::function<void(std::string_view line)> on_stderr;
  // At most once: the exit status (0 to 255), or -1 when a signal ended the child.
  std::function<void(int32_t code)> on_exit;
  // Asked by each output reader before it reads more: while it answers true the reader reads
  // nothing, so the child's pipe fills and the child waits on it, as in a shell pipeline.
  // What the reader has read is still delivered. A handle that stops delivering stops
  // holding. Called on the readers' threads, outside the callback gate.
  std::function<bool()> hold_output;
  // Once it reads true, a write that the child's full input holds up gives up at once (and
  // the input is closed for good): a stop must not wait behind an agent that does not read.
  std::shared_ptr<const std::atomic<bool>> abandon_writes;

  SpawnSpec& with_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

class ProcessHandle;

// Starts the child with the composed login environment, all three streams piped. The
// error is "nothing to run" for an empty argv, else the spawn's OS error text.
std::expected<std::shared_ptr<ProcessHandle>, std::string> spawn_streaming(SpawnSpec spec);

// One started child. Shared by reference count; releasing the last reference is the quick
// stop (`release_process`: the group gets SIGTERM at once and SIGKILL after the watchdog's
// short grace; nothing waits for it). Every member may be called from any thread.
class ProcessHandle {
 public:
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle() { release_process(); }

  // Writes `text` and a newline to the child's input; whole lines never interleave. False
  // when the input is closed, a write fails, the input is closed meanwhile, or the child
  // stops reading for `stall_limit` (or has exited) while the pipe is full; a failure
  // closes the input for good. `before_close` runs on a failure while the input is still
  // open: a child that leaves when its input closes has not ended yet, so its owner can
  // claim that end as its own doing first.
  bool write_line(std::string_view text, std::chrono::milliseconds stall_limit = kStdinStallLimit,
                  const std::function<void()>& before_close = {});

  // The child sees end of file on its input. Cuts short a write that is blocked on a full
  // pipe. Repeating it does nothing.
  void close_stdin();

  // True from the spawn until the exit watcher has reaped the child.
  bool is_running() const;

  // Whether the last write that failed did so because nothing reads the child's input any
  // more (the child closed it, or ended), rather than because the child stopped reading or the
  // input was closed on this side.
  bool input_gone() const { return input_gone_.load(); }

  // Whether the child can still be written to: false once the input is closed on this side,
  // or once nothing holds its other end open any more (the child closed it, or ended). True
  // while a write is under way. Does not wait.
  bool input_open();

  // Closes the input, waits up to `grace` for the child to end, then SIGTERMs its group and
  // waits again, then SIGKILLs the group and waits again; once it has ended, lets the readers
  // deliver what it wrote last (half a second at most); closes the guard (the watchdog kills
  // what is left), then waits for running callbacks. Afterwards no callback runs.
  // Not from inside one of this handle's callbacks.
  void terminate_process(std::chrono::milliseconds grace);

  // The child's pid, which is also its process-group id.
  pid_t pgid() const { return pgid_; }

  struct Shared;

 private:
  friend std::expected<std::shared_ptr<ProcessHandle>, std::string> spawn_streaming(SpawnSpec);

  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  ProcessHandle(std::shared_ptr<Shared> shared, UniqueFd stdin_fd, UniqueFd guard, pid_t pgid,
                std::shared_ptr<const std::atomic<bool>> abandon_writes);
  void release_process();
  bool wait_for_exit(std::chrono::milliseconds grace) const;
  // Sends `signal` to the group while its leader has not been reaped.
  void signal_group(int signal) const;
  // Waits up to `limit` for the reader and exit-watcher threads to finish.
  void wait_for_threads(std::chrono::milliseconds limit);
  bool write_all(std::string_view bytes, std::chrono::milliseconds stall_limit);
  void close_guard();

  std::shared_ptr<Shared> shared_;  // `running` and the callback gate, shared with the threads
  std::mutex stdin_lock_;           // held for a whole line
  UniqueFd stdin_;
  std::atomic<bool> stdin_closing_{false};
  std::atomic<bool> input_gone_{false};                            // see input_gone()
  const std::shared_ptr<const std::atomic<bool>> abandon_writes_;  // may be null
  std::mutex guard_lock_;
  UniqueFd guard_;
  std::mutex threads_lock_;
  std::vector<Thread> threads_;  // in start order: stdout reader, stderr reader, exit watcher
  pid_t pgid_;
};

// The body of a writer thread: writes each JSON value received as one compact line until
// every sender is gone or a write fails (what is still queued then is dropped).
void json_line_writer(Receiver<Json> values, std::shared_ptr<ProcessHandle> handle);

}  // namespace parley
