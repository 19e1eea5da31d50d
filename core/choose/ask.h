// The two records of model choice: an Ask says how a session's model is chosen, a Pick what
// was chosen. Their JSON forms, said once:
//   Ask, tagged by "how":  {"how":"key","key":K}
//                          {"how":"intelligence","value":N[,"bench":B]}
//                          {"how":"model"[,"provider":P],"model":M,"effort":E,"fast":F}
//     ask_to_value gives a JSON object (keys print in byte order); append_ask_frame writes
//     "how" first and the fields in declaration order, for pushed frames. The reader also
//     takes the array form ["model", P, M, E, F], where trailing defaulted fields may be left
//     off and null stands for an absent provider or bench.
//   Pick: {"provider","model","effort","fast"}, every key always written; read from that
//     object (effort and fast may be missing) or from [provider, model, effort, fast].
// Nothing is trimmed or range-checked here: resolution deals with blank models, unknown
// providers and levels outside 0..10. Plain values; no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/shared/json.h"

namespace parley {

struct Ask {
  // By a registry key.
  struct Key {
    std::string key;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // By an intelligence level, optionally on a named bench board (an empty board is a board).
  struct Intelligence {
    int64_t value = 0;
    std::optional<std::string> bench;
    friend bool operator==(const Intelligence&, const Intelligence&) = default;
  };
  // By naming the model, optionally with its provider.
  struct Model {
    std::optional<std::string> provider;
    std::string model;
    std::string effort;
    bool fast = false;
    friend bool operator==(const Model&, const Model&) = default;
  };

  std::variant<Key, Intelligence, Model> how;

  friend bool operator==(const Ask&, const Ask&) = default;
};

struct Pick {
  std::string provider;
  std::string model;
  std::string effort;
  bool fast = false;

  friend bool operator==(const Pick&, const Pick&) = default;
};

// Reads an Ask from its object or array form; the message is the first problem found.
std::expected<Ask, std::string> ask_from_value(Json value);

// The Ask as a free-form JSON object.
Json ask_to_value(const Ask& ask);

// The Ask written straight into JSON text, "how" first and the fields in declaration order.
void append_ask_frame(std::string& out, const Ask& ask);

// Reads a Pick from its object or array form.
std::expected<Pick, std::string> pick_from_value(Json value);

// The Pick as a JSON object with all four keys.
Json pick_to_value(const Pick& pick);

}  // namespace parley
