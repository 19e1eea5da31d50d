// Random (version 4) UUIDs in their canonical text form, and the test for that form. Used for
// message ids, the Claude Code session ids and the records of a seeded Claude transcript.
// Pure apart from the random source; any thread.
#pragma once

#include <string>
#include <string_view>

namespace parley {

// A new random version 4 UUID: 36 characters, lower-case hexadecimal digits in groups of 8,
// 4, 4, 4 and 12 joined by "-". Never fails.
std::string random_uuid();

// Whether `text` is a UUID in that form (any version): exactly 36 characters, "-" at
// positions 8, 13, 18 and 23, and lower-case hexadecimal digits everywhere else.
bool is_canonical_uuid(std::string_view text);

}  // namespace parley
