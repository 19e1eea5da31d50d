/*
 * Implements the argument helpers that command handlers call in turn on their own argument list.
 * The option extractors find the first argument exactly equal to the option name and erase it,
 * along with its value, in place. Later calls, and finally reject_options, see only what remains.
 * Failures come back as std::expected errors holding the one-line message the command prints. The
 * session checks run reject_options before counting, and the text helpers split provider lists and
 * join leftover words into one message.
 */
#include "cli/args.h"

#include <algorithm>

#include <fmt/format.h>

#include "client/sys.h"

namespace parley {

namespace {

// An empty argument is not an option, so an empty session name passes through.
bool looks_like_option(const std::string& arg) {
  return !arg.empty() && arg[0] == '-';
}

// Options are checked before the count, so {"a", "-x"} fails with "unknown option -x" rather than
// with the count message.
std::expected<std::string, std::string> single_session(std::string_view command, const Args& args) {
  if (auto rejected = reject_options(args); !rejected) return std::unexpected(rejected.error());
  if (args.size() != 1)
    return std::unexpected(fmt::format("{} needs exactly one session", command));
  return args.front();
}

}  // namespace

CommandResult expect_no_args(std::string_view command, const Args& args) {
  if (!args.empty()) return std::unexpected(fmt::format("{} takes no arguments", command));
  return {};
}

// Both session entry points share one check, so their messages differ only by the command name
// passed in.
std::expected<std::string, std::string> expect_one_session(std::string_view command,
                                                           const Args& args) {
  return single_session(command, args);
}

std::expected<std::string, std::string> take_session_arg(std::string_view command,
                                                         const Args& args) {
  return single_session(command, args);
}

CommandResult reject_options(const Args& args) {
  // Stops at the first match, so for {"a", "-x", "-y"} only -x is named.
  for (const auto& arg : args) {
    if (looks_like_option(arg)) return std::unexpected("unknown option " + arg);
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> option_value(Args& args,
                                                                    std::string_view name) {
  // Only the first exact match is taken; a repeat of the same name stays in the list for a later
  // call or for reject_options.
  auto found = std::find(args.begin(), args.end(), name);
  if (found == args.end()) return std::optional<std::string>();
  // With the name as the last argument there is no value to take, and the list is left unchanged.
  if (found + 1 == args.end()) return std::unexpected(fmt::format("{} needs a value", name));
  // The value is taken whatever it looks like, so "--key -dash" gives "-dash". It is moved out
  // before erase removes both the name and the value.
  std::string value = std::move(*(found + 1));
  args.erase(found, found + 2);
  return std::optional<std::string>(std::move(value));
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  // allow_plus lets "+7" read as 7.
  return parse_decimal_i64(text, /*allow_plus=*/true);
}

std::expected<std::optional<std::int64_t>, std::string> since_option(Args& args,
                                                                     std::string_view name) {
  auto value = option_value(args, name);
  if (!value) return std::unexpected(value.error());
  // An absent option is success holding no number, which is different from a failure.
  if (!*value) return std::optional<std::int64_t>();
  auto number = parse_whole_number(**value);
  if (!number)
    return std::unexpected(fmt::format("{} takes a whole number, not {}", name, **value));
  return std::optional<std::int64_t>(*number);
}

bool flag_option(Args& args, std::string_view name) {
  auto found = std::find(args.begin(), args.end(), name);
  if (found == args.end()) return false;
  // Only one occurrence is removed, so {"--json", "--json"} leaves one behind.
  args.erase(found);
  return true;
}

std::expected<OutputMode, std::string> output_mode_option(Args& args, bool streams) {
  // Both flags are taken out before any check, so they are gone from the list even when the call
  // then fails.
  bool json = flag_option(args, "--json");
  bool frames = flag_option(args, "--frames");
  if (json && frames) return std::unexpected("use either --json or --frames, not both");
  if (frames && !streams)
    return std::unexpected("--frames is only available on streaming commands");
  if (frames) return OutputMode::frames;
  // With neither flag given, the mode is text.
  return json ? OutputMode::json : OutputMode::text;
}

std::vector<std::string> split_providers(std::string_view text) {
  std::vector<std::string> names;
  while (true) {
    // Each pass takes the text before the next comma, or all of it when none is left; "a, ,b"
    // yields the pieces "a", "" and "b", and the empty one is dropped.
    size_t comma = text.find(',');
    std::string_view piece = trim_blanks(text.substr(0, comma));
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return names;
}

std::string join_words(Args::const_iterator begin, Args::const_iterator end) {
  std::string joined;
  for (auto it = begin; it != end; ++it) {
    // A separator goes only between words, so an empty range gives an empty string.
    if (it != begin) joined += ' ';
    joined += *it;
  }
  return joined;
}

}  // namespace parley
