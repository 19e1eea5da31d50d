/*
 * Small helpers the command handlers share: one request over a connection from ensure_daemon, the
 * session-open options for streaming commands, printing the replayed backlog through render_frame,
 * and ASCII lower-casing.
 */
#include "cli/command_support.h"

#include "cli/render.h"
#include "client/daemon_start.h"
#include "client/sys.h"

namespace parley {

std::expected<Json, std::string> one_request(Request request, std::uint64_t seconds) {
  auto connection = ensure_daemon();
  // A connection error and a request error both become plain failure text through error_text, so
  // callers only ever see strings.
  if (!connection) return std::unexpected(error_text(connection.error()));
  auto result = parley::request(**connection, std::move(request), seconds);
  if (!result) return std::unexpected(error_text(result.error()));
  return std::move(*result);
}

OpenOptions stream_open_options(const std::optional<std::vector<std::string>>& providers,
                                std::int64_t from) {
  OpenOptions options;
  // When current_dir_text gives an empty string, cwd stays unset instead of carrying an empty
  // directory.
  if (std::string cwd = current_dir_text(); !cwd.empty()) options.cwd = cwd;
  options.providers = providers;
  options.from = from;
  return options;
}

CommandResult render_backlog(LiveSessionHandle& session, OutputMode mode) {
  // Reads exactly `replayed` frames, the count the open reply reported. A missing frame before
  // that count is reported as ClientError::gone. A rendering failure stops the loop and is
  // returned unchanged.
  for (std::uint64_t i = 0; i < session.opened().replayed; ++i) {
    auto frame = session.next_frame();
    if (!frame) return std::unexpected(error_text(ClientError::gone()));
    if (auto shown = render_frame(*frame, mode); !shown) return shown;
  }
  return {};
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace parley
