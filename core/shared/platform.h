// The few services that differ between macOS and Linux: a full durable sync,
// random bytes, the running executable's path, close-on-exec pipes, closing descriptor
// ranges, the limit of open files and giving freed memory back. Everything else is POSIX.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace parley {

// Makes everything written to `fd` durable: F_FULLFSYNC on macOS, fsync on Linux.
// Retried while interrupted. The error is the OS error text.
std::expected<void, std::string> full_sync(int fd);

// Opens `dir` read-only, syncs it fully and closes it: makes its entries durable.
std::expected<void, std::string> sync_directory(const std::string& dir);

// Fills `out` with cryptographically random bytes (getentropy, in chunks of 256).
std::expected<void, std::string> random_bytes(std::span<std::byte> out);

// The absolute path of the running executable, as the system reports it.
std::expected<std::string, std::string> executable_path();

// Opens with O_CLOEXEC always set; retried while interrupted. Returns -1 and errno on failure.
int open_cloexec(const char* path, int flags, int mode = 0);

// Marks a descriptor close-on-exec. Returns false and errno on failure.
bool set_cloexec(int fd);

// Writes all of `data`, continuing after interrupted and partial writes. A write that makes
// no progress fails with "failed to write whole buffer".
std::expected<void, std::string> write_all(int fd, std::string_view data);

// Sets the mode of an open file (fchmod), retried while interrupted.
std::expected<void, std::string> set_file_mode(int fd, mode_t mode);

// Creates a pipe whose two ends are close-on-exec (atomically where the system can).
// Returns false and errno on failure, with no descriptor left open.
bool pipe_cloexec(int fds[2]);

// A close-on-exec descriptor that polls readable once the child `pid` has ended, reaped or
// not (a process descriptor, on Linux). Open it while the child has not been reaped. -1 with
// errno where the system has none (macOS, an older kernel): the caller then looks again on a
// short period instead.
int open_exit_watch(pid_t pid);

// Closes every descriptor from `first` up to `end` - 1. Async-signal-safe: runs between
// fork and exec.
void close_descriptors(int first, int end) noexcept;

// Marks every descriptor from `first` up to `end` - 1 close-on-exec. Async-signal-safe.
void cloexec_descriptors(int first, int end) noexcept;

// Raises the soft limit of open files to the hard limit (on macOS at most OPEN_MAX, all it
// grants), as servers do: a daemon with a socket per client and pipes per agent must not
// run out at the few hundred a login session starts with. Called once, before any thread
// starts. The error is the OS error text; the limit is then unchanged.
std::expected<void, std::string> raise_open_file_limit();

// The soft limit of open files the process had before `raise_open_file_limit` raised it;
// none when it did not. Every child gets this one back: no program the daemon runs sees a
// limit it would not have had.
std::optional<rlim_t> inherited_open_file_limit();

// Gives the memory the allocator holds free back to the system where that is cheap (after
// many sessions were let go). Never fails.
void release_free_memory() noexcept;

}  // namespace parley
