// Small text helpers shared by every subsystem: UTF-8 validity and decoding, and trimming
// of Unicode White_Space (the characters the system treats as blanks everywhere).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parley {

// Whether `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Why `text` is not well-formed UTF-8, naming the first ill-formed sequence: "invalid utf-8
// sequence of {n} bytes from index {i}" ({n} the bytes of it that are a valid prefix, at
// least 1) or "incomplete utf-8 byte sequence from index {i}" (the text ends inside it);
// none for well-formed UTF-8.
std::optional<std::string> utf8_error(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// Decodes one code point at `text[pos]` and advances `pos`. An ill-formed byte decodes as
// U+FFFD and advances by one.
char32_t decode_utf8(std::string_view text, size_t& pos);

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

// `text` without leading and trailing White_Space. Bytes that are not valid UTF-8 are kept.
std::string_view trim_white_space(std::string_view text);

// Whether `text` is empty or only White_Space.
bool is_blank(std::string_view text);

// Appends `text` in double quotes as the system's messages quote values: a backslash before
// '"' and '\\', \0 \t \r \n for those characters, and \u{hex} (lower case) for every other
// character that does not print (controls, formats, separators but the space, unassigned and
// private-use code points, combining extenders).
void append_quoted(std::string& out, std::string_view text);

}  // namespace parley
