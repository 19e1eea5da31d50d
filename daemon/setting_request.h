// Turns a setting named in a request (`set`'s what and value, or one item of `open`'s list)
// into a session Setting, or into the one-line message the client gets back. Parsing has no
// side effects: the session thread applies and persists what comes out.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat/session_settings.h"
#include "core/shared/json.h"

namespace parley {

// One setting by name (matched exactly) and JSON value.
std::expected<Setting, std::string> parse_setting(std::string_view what, const Json& value);

// Every item of `open`'s list, each an object {"what": text, "value": any}; the first item
// that fails fails the whole list.
std::expected<std::vector<Setting>, std::string> parse_setting_list(const Json::array_t& items);

}  // namespace parley
