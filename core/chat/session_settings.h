// One session setting (`Setting`) and how the session thread applies it: persisted under
// `settings` in the metadata file, changed in the session's state, recorded as a "config"
// event. The daemon parses settings from requests; the handle passes them through untouched.
//
// A setting never restarts a running provider itself: the session thread notices before its
// next delivery that the provider was launched with something else (settings_changed).
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "core/choose/ask.h"
#include "core/session/session_meta.h"

namespace parley {

struct SessionState;

struct Setting {
  // The provider names the session may use, in preference order.
  struct ActiveProviders {
    std::vector<std::string> providers;
    friend bool operator==(const ActiveProviders&, const ActiveProviders&) = default;
  };
  // How the model is chosen.
  struct Model {
    Ask ask;
    friend bool operator==(const Model&, const Model&) = default;
  };
  struct SystemPrompt {
    std::string text;
    friend bool operator==(const SystemPrompt&, const SystemPrompt&) = default;
  };
  struct AppendSystemPrompt {
    std::string text;
    friend bool operator==(const AppendSystemPrompt&, const AppendSystemPrompt&) = default;
  };
  // Whether the agents may use subagents (stored as asked; runners are told the negation).
  struct Subagents {
    bool on = false;
    friend bool operator==(const Subagents&, const Subagents&) = default;
  };
  // Whether the agents may use MCP servers.
  struct Mcp {
    bool on = false;
    friend bool operator==(const Mcp&, const Mcp&) = default;
  };
  // Automatic failover: with it off, a failing provider only ends its turn.
  struct Autoremove {
    bool on = true;
    friend bool operator==(const Autoremove&, const Autoremove&) = default;
  };
  // The working directory; made canonical when applied.
  struct Cwd {
    std::string path;
    friend bool operator==(const Cwd&, const Cwd&) = default;
  };
  // The texts a context recovery uses.
  struct ContextRecovery {
    parley::ContextRecovery texts;
    friend bool operator==(const ContextRecovery&, const ContextRecovery&) = default;
  };

  std::variant<ActiveProviders, Model, SystemPrompt, AppendSystemPrompt, Subagents, Mcp, Autoremove,
               Cwd, ContextRecovery>
      value;

  friend bool operator==(const Setting&, const Setting&) = default;
};

// Applies one setting on the session thread: persists it, changes the state, logs its
// "config" event and refreshes the status record. Every failure is a persistence failure
// (the session is shutting down when this returns): "{context}: {error}" for the metadata
// write, "session persistence failed while recording a setting" for the event.
std::expected<void, std::string> apply_session_setting(SessionState& state, Setting setting);

}  // namespace parley
