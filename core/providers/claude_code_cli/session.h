// Claude Code's own session files, as far as the runner needs them: where claude keeps the
// transcript of a session id (its presence decides between resuming and starting), and the
// seeding of such a file with history carried over from other providers, written before the
// runner starts `claude` on it.
//
// The seed writer takes the event logs' process-wide append lock (jsonl_lock) around its whole
// append, so that no two appends of the daemon interleave; claude itself appends to the file
// only while the runner's own child runs, and the runner seeds only before starting it.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/providers/transcript.h"

namespace parley {

// The folder name claude gives a working directory: every UTF-16 unit of `directory` that is
// not an ASCII letter or digit becomes "-" (a character beyond U+FFFF therefore two); a name
// longer than 200 units is cut to 200 and gets "-" and the base-36 absolute value of the
// directory's 32-bit string hash (h = 31 h + unit, over the units of the directory itself).
std::string claude_project_name(std::string_view directory);

// claude_session_file: the transcript claude keeps for `session_id` when it runs in `cwd`
// with the environment `env` (the child's): under $CLAUDE_CONFIG_DIR/projects when that is
// set and not empty, else under <home>/.claude/projects, the home being $HOME when not empty,
// else the user's home in the password database. The directory is named after `cwd` as the
// file system resolves it (claude sees its real path), or `cwd` itself when it does not
// resolve.
std::string claude_session_file(const std::map<std::string, std::string>& env, std::string_view cwd,
                                std::string_view session_id);

// write_seed_transcript: appends `lines` to the transcript at `path` as a chain of user and
// assistant records of session `session_id` in `cwd`, the first one chained to the last
// record already in the file. The file and its folders are created when missing (the file
// with mode 0600) and made durable. The error is that of the file operation that failed.
std::expected<void, std::string> write_seed_transcript(const std::string& path,
                                                       std::string_view cwd,
                                                       std::string_view session_id,
                                                       std::string_view model,
                                                       const std::vector<TranscriptLine>& lines);

}  // namespace parley
