// The argument helpers every command handler uses. A handler owns its argument list; the
// helpers take out the options they recognise, in place, so that what is left at the end
// is the positional arguments in the order given.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parley {

using Args = std::vector<std::string>;

// Success or the one-line message the command fails with.
using CommandResult = std::expected<void, std::string>;

// How a streaming command prints: readable text, JSON lines of events, or raw frames.
enum class OutputMode { text, json, frames };

// Fails with "<command> takes no arguments" unless the list is empty.
CommandResult expect_no_args(std::string_view command, const Args& args);

// The one session argument: an argument that begins with "-" is an unknown option; zero or
// several arguments fail with "<command> needs exactly one session".
std::expected<std::string, std::string> expect_one_session(std::string_view command,
                                                           const Args& args);
std::expected<std::string, std::string> take_session_arg(std::string_view command,
                                                         const Args& args);

// Takes out the first `name` and the argument after it (whatever it looks like).
std::expected<std::optional<std::string>, std::string> option_value(Args& args,
                                                                    std::string_view name);

// `option_value`, read as a signed 64-bit whole number.
std::expected<std::optional<std::int64_t>, std::string> since_option(Args& args,
                                                                     std::string_view name);

// Takes out "--json" and "--frames" and says which output mode they choose.
std::expected<OutputMode, std::string> output_mode_option(Args& args, bool streams);

// Takes out the first argument equal to `name`; whether there was one.
bool flag_option(Args& args, std::string_view name);

// Fails with "unknown option <arg>" for the first argument that begins with "-".
CommandResult reject_options(const Args& args);

// Names split at ",", each trimmed of white space; empty pieces dropped.
std::vector<std::string> split_providers(std::string_view text);

// A signed 64-bit decimal number: an optional "+" or "-", then digits and nothing else.
std::optional<std::int64_t> parse_whole_number(std::string_view text);

// The arguments joined with single spaces.
std::string join_words(Args::const_iterator begin, Args::const_iterator end);

}  // namespace parley
