// Normalizes the reset times that agents report for their usage windows (epoch seconds or
// milliseconds, as numbers or text, RFC 3339 and shorter ISO-like date-times) into timestamp
// text. Used by the three drivers' usage operations for every window's "reset". Pure.
#pragma once

#include <optional>
#include <string>

#include "core/shared/json.h"

namespace parley {

// Timestamp text when the value reads as an instant; none for null and for an empty or
// blank string; otherwise the agent's own text, handed on unchanged (a number that lies
// outside the representable years as its JSON text, another value as its compact JSON).
std::optional<std::string> normalize_reset_time(const Json& value);

}  // namespace parley
