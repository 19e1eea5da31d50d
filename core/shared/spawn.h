// The one way the daemon starts a child program: in a new session and process group of its
// own, watched by a small watchdog process that kills the whole group as soon as the
// daemon's end of a death pipe closes (also when the daemon dies). Used by the streaming
// process handle and by the run to completion; nothing else forks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared/fd.h"

namespace parley {

// How one standard stream of a child is connected.
enum class Stdio { inherit, null, piped };

// A fully described program start. The environment is complete: the child gets exactly
// `env`, nothing of the daemon's own environment is added.
struct Command {
  std::string program;  // a path, or a bare name searched on the PATH in `env`
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> working_dir;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;

  Command& arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.insert_or_assign(std::move(name), std::move(value));
    return *this;
  }
  Command& remove_env(const std::string& name) {
    env.erase(name);
    return *this;
  }
};

// The non-empty entries of a ":"-separated directory list such as PATH, in order.
std::vector<std::string_view> path_entries(std::string_view list);

// A started child process. Owned by one thread; not shared.
struct Child {
  pid_t pid = -1;     // also its process-group id: the child made itself a session leader
  UniqueFd stdin_fd;  // the daemon's ends of the piped streams, absent otherwise
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
  std::optional<int> status;  // the wait status, once reaped
};

// How long the watchdog waits between its SIGTERM and its SIGKILL to the group.
inline constexpr int kGroupTermGraceMs = 2000;

struct GuardedChild {
  Child child;
  // The death pipe's write end. Closing it (or the daemon's death) makes the watchdog end
  // whatever is left of the child's process group: SIGTERM, then SIGKILL after
  // kGroupTermGraceMs.
  UniqueFd guard;
};

// Starts `command` in its own session and group under a watchdog. One spawn at a time
// across the daemon (the spawn lock). The error is an OS error text, or
// "nul byte found in provided data".
std::expected<GuardedChild, std::string> spawn_guarded(Command command);

// Waits for a child to end, holding no lock: on a descriptor that reports its end where the
// system has one, else by looking again every `period`. Made while the child has not been
// reaped, and used by the one thread that waits for it, which then looks for itself (waitpid).
class ExitWait {
 public:
  ExitWait(pid_t pid, std::chrono::milliseconds period);

  // Returns once the child may have ended, or after `limit` (none: no limit). Once the
  // descriptor has reported the end, later waits look again by period: nothing spins on a
  // descriptor that stays ready.
  void wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  UniqueFd watch_;
  const std::chrono::milliseconds period_;
};

// SIGKILLs the group `pgid` (when > 0) and the child, closes its input and reaps it.
// Reports nothing; every error is ignored.
void kill_and_reap(Child& child, pid_t pgid);

// The exit code of a wait status: the exit status (0 to 255), or -1 when a signal ended it.
int exit_code_of(int wait_status);

}  // namespace parley
