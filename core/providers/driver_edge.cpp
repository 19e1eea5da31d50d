#include "core/providers/driver_edge.h"

#include <fmt/format.h>

#include "core/shared/text.h"

namespace parley {

void bind_to_sink(SpawnSpec& spec, const EventSink& sink) {
  spec.hold_output = [sink] { return sink.backed_up(); };
  spec.abandon_writes = sink.halt_flag();
}

std::expected<void, std::string> check_native_id(std::string_view id) {
  if (id.empty()) return std::unexpected(std::string("it is empty"));
  if (id.size() > kNativeIdMaxBytes) {
    return std::unexpected(
        fmt::format("it is {} bytes long, more than {}", id.size(), kNativeIdMaxBytes));
  }
  if (!is_valid_utf8(id)) return std::unexpected(std::string("it is not valid UTF-8"));
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return std::unexpected(std::string("it holds a control character"));
    if (c == '/' || c == '\\') return std::unexpected(std::string("it holds a path separator"));
  }
  if (id.front() == '-') return std::unexpected(std::string("it begins with '-'"));
  if (id == "." || id == "..") return std::unexpected(std::string("it names a directory"));
  return {};
}

Event unusable_native_id_event(std::string_view provider, std::string_view program,
                               std::string_view why) {
  Event event =
      error_event(kErrorKindParley,
                  fmt::format("{} gave a session id that parley cannot use ({}); it was not kept",
                              program, why));
  event.provider = std::string(provider);
  return event;
}

}  // namespace parley
