/*
 * Builds, for each kind of setting, what to store, how to change the state and what to log, and
 * then applies it in a fixed order. describe visits the Setting variant and returns an Applied
 * record. apply_session_setting persists the stored value first, runs the record's closure only
 * after that write succeeds, then appends the "config" event and publishes the status. So a
 * setting whose metadata write failed never reaches the in-memory state or the event log.
 */
#include "core/chat/session_settings.h"

#include <cstdint>

#include "core/chat/session_loading.h"
#include "core/chat/session_state.h"
#include "core/chat/session_status.h"
#include "core/chat/session_store.h"
#include "core/session/meta_keys.h"
#include "core/shared/overloaded.h"
#include "core/shared/text.h"

namespace parley {
namespace {

namespace keys = meta_keys;

uint64_t char_count(std::string_view text) {
  uint64_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) decode_utf8(text, pos);
  return count;
}

// How one setting is stored, changed in memory and recorded.
struct Applied {
  std::string_view key;      // under `settings` in the metadata
  std::string_view context;  // the step a failed write names
  // The JSON written under key; for Cwd it is the canonical path, not the path as asked.
  Json stored;
  // The "config" event's text, for example kConfigAutoremove, which the tests see as
  // "autoremove_unauthenticated".
  std::string_view event_text;
  Json event_extra;  // the "config" event's extra
  // Holds its own copy of the new value, so it can run after the Setting it came from is gone.
  std::function<void(SessionState&)> change;
};

// Takes the setting by value so the visitor's lambdas can move vectors and other values out of it
// into their closures.
Applied describe(Setting setting) {
  return std::visit(
      Overloaded{
          [](Setting::ActiveProviders& s) {
            // The JSON copy is made before the closure capture moves s.providers away, so both the
            // stored value and the event extra see the full list.
            Json names = s.providers;
            return Applied{keys::kActiveProviders,
                           "saving active-provider metadata",
                           names,
                           kConfigProviders,
                           Json{{kExtraProviders, names}},
                           [list = std::move(s.providers)](SessionState& state) {
                             state.active_providers = list;
                             // A new provider list starts a new failover pass, so providers that
                             // failed under the old list are tried again.
                             state.failed_this_pass.clear();
                           }};
          },
          [](Setting::Model& s) {
            // The same value serves as the stored JSON and, nested under kExtraAsk, as the event's
            // extra.
            Json value = ask_to_value(s.ask);
            return Applied{keys::kAsk,
                           "saving model metadata",
                           value,
                           kConfigModel,
                           Json{{kExtraAsk, value}},
                           [ask = std::move(s.ask)](SessionState& state) { state.ask = ask; }};
          },
          [](Setting::SystemPrompt& s) {
            // The event logs only the prompt's length in characters, while the full text goes to
            // the metadata.
            return Applied{
                keys::kSystemPrompt,
                "saving system-prompt metadata",
                s.text,
                kConfigSystemPrompt,
                Json{{kExtraChars, char_count(s.text)}},
                [text = s.text](SessionState& state) { state.launch.system_prompt = text; }};
          },
          [](Setting::AppendSystemPrompt& s) {
            return Applied{
                keys::kAppendSystemPrompt,
                "saving appended-system-prompt metadata",
                s.text,
                kConfigAppendSystemPrompt,
                Json{{kExtraChars, char_count(s.text)}},
                [text = s.text](SessionState& state) { state.launch.append_system_prompt = text; }};
          },
          [](Setting::Subagents& s) {
            return Applied{keys::kSubagents,
                           "saving subagent metadata",
                           s.on,
                           kConfigSubagents,
                           Json{{kExtraOn, s.on}},
                           [on = s.on](SessionState& state) {
                             // The setting is stored as asked, but the launch template holds the
                             // negation. Clearing seen_notices lets the
                             // "approximated"/"unsupported" notices be logged again for what the
                             // agents are now told.
                             state.launch.disable_subagents = !on;
                             state.seen_notices.clear();
                           }};
          },
          [](Setting::Mcp& s) {
            return Applied{keys::kMcp,
                           "saving MCP metadata",
                           s.on,
                           kConfigMcp,
                           Json{{kExtraOn, s.on}},
                           [on = s.on](SessionState& state) {
                             // Same as subagents: the template is negated and the notices are
                             // forgotten.
                             state.launch.disable_mcp = !on;
                             state.seen_notices.clear();
                           }};
          },
          [](Setting::Autoremove& s) {
            return Applied{keys::kAutoremove,
                           "saving provider-autoremove metadata",
                           s.on,
                           kConfigAutoremove,
                           Json{{kExtraOn, s.on}},
                           [on = s.on](SessionState& state) { state.autoremove = on; }};
          },
          [](Setting::Cwd& s) {
            // A path that resolves is replaced by its canonical form, as a symlink becomes its
            // target in the tests. One that does not resolve, such as "/no/such/place", is kept as
            // given.
            std::string canonical = canonical_path_or_given(s.path);
            return Applied{keys::kCwd,
                           "saving working-directory metadata",
                           canonical,
                           kConfigCwd,
                           Json{{kExtraCwd, canonical}},
                           [canonical](SessionState& state) { state.launch.cwd = canonical; }};
          },
          [](Setting::ContextRecovery& s) {
            // Here the stored value and the event's extra are the same JSON.
            Json value = context_recovery_to_value(s.texts);
            return Applied{keys::kContextRecovery,
                           "saving context recovery texts",
                           value,
                           kConfigContextRecovery,
                           value,
                           [texts = std::move(s.texts)](SessionState& state) {
                             state.recovery_texts = texts;
                           }};
          },
      },
      setting.value);
}

}  // namespace

std::expected<void, std::string> apply_session_setting(SessionState& state, Setting setting) {
  Applied applied = describe(std::move(setting));
  // A failed write returns its error unchanged, prefixed by applied.context as in "saving subagent
  // metadata: ...", before anything in memory changes.
  if (auto saved = persist_setting(state, applied.key, applied.stored, applied.context); !saved) {
    return saved;
  }
  // Only after the write: from here on the state matches what the metadata holds.
  applied.change(state);
  Event event = config_event(applied.event_text);
  event.extra = std::move(applied.event_extra);
  // The event gets a fixed message; the metadata write has already succeeded and the state has
  // already changed at this point.
  if (!append_event(state, std::move(event))) {
    return std::unexpected("session persistence failed while recording a setting");
  }
  // Runs last, so the status record reflects the setting just applied.
  publish_status(state);
  return {};
}

}  // namespace parley
