// Sorts an agent's free-text failure into the kind that decides what the session does next
// (context recovery after "context_limit", failover after the others). Used by the session
// engine and the provider drivers when they turn an agent's failure into an error event.
// Pure: any thread, no state.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/event.h"

namespace parley {

// Matches fixed words and runs of consecutive words of the text after full Unicode
// lower-casing; Crash when nothing matches. The kinds are ProviderErrorKind (event.h).
ProviderErrorKind classify_provider_error(std::string_view text);

// The text with the full Unicode lower-case mapping of every character (UTF-8 in and out;
// ill-formed bytes become U+FFFD).
std::string lower_case(std::string_view text);

// The maximal runs of alphabetic or numeric characters of `text`, in order, as slices of it.
std::vector<std::string_view> split_words(std::string_view text);

// Whether some word is one of `list`.
bool contains_any_word(std::span<const std::string_view> words,
                       std::span<const std::string_view> list);

// Whether `phrase` stands somewhere in `words` as consecutive words.
bool contains_phrase(std::span<const std::string_view> words,
                     std::span<const std::string_view> phrase);

}  // namespace parley
