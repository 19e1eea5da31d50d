/*
 * Loads, validates and rewrites one session's metadata JSON document. load_session_meta reads the
 * file, checks its shape through complete_document and fills in missing top-level members; on any
 * failure it keeps a fresh document plus load_error. Every setter goes through update_meta, which
 * edits a copy, skips unchanged results, stamps `updated`, and writes through write_meta before
 * swapping the copy in. Pending messages, the recovery state and the recovery texts are read by
 * read_record through field tables whose order is checked against meta_keys at compile time.
 */
#include "core/session/session_meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "core/session/meta_keys.h"
#include "core/session/session_paths.h"
#include "core/shared/fd.h"
#include "core/shared/file_io.h"
#include "core/shared/os_error.h"
#include "core/shared/platform.h"
#include "core/shared/record_reader.h"
#include "core/shared/state_dir.h"
#include "core/shared/timestamp.h"

namespace parley {
namespace {

namespace keys = meta_keys;

// Every RecoveryStage, walked by read_stage to turn a name back into its stage through
// recovery_stage_name, so both directions use one spelling.
constexpr std::array<RecoveryStage, 5> kStages = {
    RecoveryStage::Compacting, RecoveryStage::Retrying, RecoveryStage::Handoff,
    RecoveryStage::Continuing, RecoveryStage::Resuming};

// Matches names exactly, case included: "compacting" fails with the unknown-variant message
// listing all five names.
std::expected<RecoveryStage, std::string> read_stage(Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "variant identifier"));
  const auto& name = value.get_ref<const std::string&>();
  for (RecoveryStage stage : kStages) {
    if (recovery_stage_name(stage) == name) return stage;
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `Compacting`, `Retrying`, `Handoff`, "
                  "`Continuing`, `Resuming`",
                  name));
}

// The flag is true here and in kRecoveryFields and false only in kContextRecoveryFields, whose
// absent texts keep the defaults passed to context_recovery_from_value.
constexpr RecordField<PendingMessage> kPendingFields[] = {
    {keys::kId, true, store_field<&PendingMessage::id, read_text>},
    {keys::kText, true, store_field<&PendingMessage::text, read_text>},
};
// The build fails if this table's keys stop matching kPendingOrder, the order the array form of a
// pending entry uses.
static_assert(keys::in_order(kPendingFields, keys::kPendingOrder));
constexpr RecordField<Recovery> kRecoveryFields[] = {
    {keys::kStage, true, store_field<&Recovery::stage, read_stage>},
    {keys::kMessageId, true, store_field<&Recovery::message_id, read_text>},
    {keys::kRetry, true, store_field<&Recovery::retry, read_text>},
};
static_assert(keys::in_order(kRecoveryFields, keys::kRecoveryOrder));
constexpr RecordField<ContextRecovery> kContextRecoveryFields[] = {
    {keys::kLimitMessage, false, store_field<&ContextRecovery::limit_message, read_text>},
    {keys::kNewSessionMessage, false,
     store_field<&ContextRecovery::new_session_message, read_text>},
    {keys::kTranscriptHeader, false, store_field<&ContextRecovery::transcript_header, read_text>},
};
static_assert(keys::in_order(kContextRecoveryFields, keys::kContextRecoveryOrder));

// `record` starts as the caller's defaults and is filled from an object or a positional array;
// `expecting` names the struct in messages, and the first error is passed on as it is.
template <class R>
std::expected<R, std::string> read_as(Json& value, R record, std::string_view expecting,
                                      std::span<const RecordField<R>> fields) {
  if (auto ok = read_record<R>(record, value, RecordShape{expecting}, fields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return record;
}

// Elements that are not objects, or whose id is missing or not a string, never match, so
// drop_entries keeps them.
bool has_id_in(const Json& element, const std::set<std::string>& ids) {
  if (!element.is_object()) return false;
  auto it = element.find(keys::kId);
  return it != element.end() && it->is_string() && ids.contains(it->get_ref<const std::string&>());
}

// Removes the entries of a pending list whose id is one of `ids`.
void drop_entries(Json& pending, const std::set<std::string>& ids) {
  // Rebuilds the array, moving the kept elements so their order holds; for example [a, b, c] with
  // ids {b} becomes [a, c].
  Json kept = Json::array();
  for (Json& element : pending) {
    if (!has_id_in(element, ids)) kept.push_back(std::move(element));
  }
  pending = std::move(kept);
}

// What a member of the document that is not as it must be is refused with: "{path} must be
// {kind}", the path in dotted form ("providers.claude-code-cli.id").
std::unexpected<std::string> must_be(std::string_view path, std::string_view kind) {
  return std::unexpected(fmt::format("{} must be {}", path, kind));
}

std::string provider_path(std::string_view provider) {
  return fmt::format("{}.{}", keys::kProviders, provider);
}

std::string member_path(std::string_view parent, std::string_view key) {
  return fmt::format("{}.{}", parent, key);
}

// The object under `key`, created empty when missing.
std::expected<Json*, std::string> object_member(Json& doc, std::string_view key) {
  // A missing key is inserted as null and turned into {}. An existing non-object such as an array
  // is refused and left in the copy, which update_meta then discards.
  Json& member = doc[key];
  if (member.is_null()) member = Json::object();
  if (!member.is_object()) return must_be(key, "an object");
  return &member;
}

// providers.<provider>, created as {"id": "", "synced": -1} when missing.
std::expected<Json*, std::string> provider_entry(Json& doc, std::string_view provider) {
  auto providers = object_member(doc, keys::kProviders);
  if (!providers) return providers;
  Json& entry = (**providers)[std::string(provider)];
  // The same starting values the header gives every new provider entry: an empty native id and
  // synced -1.
  if (entry.is_null()) entry = Json{{keys::kId, ""}, {keys::kSynced, -1}};
  if (!entry.is_object()) return must_be(provider_path(provider), "an object");
  return &entry;
}

// Validates a loaded document and adds the members it may lack.
std::expected<void, std::string> complete_document(Json& doc) {
  // Providers may be absent, and is then added empty. When present, each entry must be an object;
  // id, if given, must be text, and synced, if given, must fit an int64. An entry may lack either.
  auto providers = doc.find(keys::kProviders);
  if (providers == doc.end()) {
    doc[keys::kProviders] = Json::object();
  } else {
    if (!providers->is_object()) return must_be(keys::kProviders, "an object");
    for (auto& [name, entry] : providers->items()) {
      if (!entry.is_object()) return must_be(provider_path(name), "an object");
      if (auto id = entry.find(keys::kId); id != entry.end() && !id->is_string()) {
        return must_be(member_path(provider_path(name), keys::kId), "text");
      }
      if (auto synced = entry.find(keys::kSynced); synced != entry.end() && !json_is_i64(*synced)) {
        return must_be(member_path(provider_path(name), keys::kSynced), "an integer");
      }
    }
  }
  // Only the shape of settings is checked here; its members are read later through meta_setting.
  auto settings = doc.find(keys::kSettings);
  if (settings == doc.end()) {
    doc[keys::kSettings] = Json::object();
  } else if (!settings->is_object()) {
    return must_be(keys::kSettings, "an object");
  }
  // Without a pending array there is nothing more to validate, so it is added empty and the
  // document is accepted.
  auto pending = doc.find(keys::kPending);
  if (pending == doc.end()) {
    doc[keys::kPending] = Json::array();
    return {};
  }
  if (!pending->is_array()) return must_be(keys::kPending, "an array");
  std::set<std::string> ids;
  // Each element must read as a PendingMessage with a non-empty id not seen before. The first
  // failure names its index, e.g. "pending[2].id duplicates an earlier message" when elements 0
  // and 2 share an id.
  for (size_t i = 0; i < pending->size(); ++i) {
    std::string element = fmt::format("{}[{}]", keys::kPending, i);
    auto message = pending_message_from_value((*pending)[i]);
    if (!message)
      return std::unexpected(fmt::format("{} is invalid: {}", element, message.error()));
    if (message->id.empty())
      return std::unexpected(fmt::format("{} cannot be empty", member_path(element, keys::kId)));
    if (!ids.insert(message->id).second) {
      return std::unexpected(
          fmt::format("{} duplicates an earlier message", member_path(element, keys::kId)));
    }
  }
  return {};
}

}  // namespace

// Has no `updated` member; update_meta adds it on the first write that changes something.
Json fresh_meta_document(std::string_view id) {
  return Json{{keys::kSession, std::string(id)},
              {keys::kCreated, now_timestamp()},
              {keys::kProviders, Json::object()},
              {keys::kSettings, Json::object()},
              {keys::kPending, Json::array()}};
}

SessionMeta load_session_meta(std::string_view id) {
  SessionMeta meta;
  meta.id = id;
  // Every failure records why and puts a fresh document in place, so callers always get a usable
  // document while update_meta refuses to write over the file that failed.
  auto fail = [&](std::string why) {
    meta.load_error = std::move(why);
    meta.document = fresh_meta_document(id);
    return std::move(meta);
  };
  auto path = session_meta_path(id);
  if (!path) return fail(std::move(path.error()));
  meta.path = std::move(*path);
  auto opened = open_regular_file(meta.path, O_RDONLY);
  if (!opened) return fail(std::move(opened.error()));
  // This is the missing-file case: a fresh document and no load error, so the first change creates
  // the file.
  if (!*opened) {
    meta.document = fresh_meta_document(id);
    return meta;
  }
  UniqueFd fd = std::move(*opened);
  // The file keeps owner-only permissions even when its content is then rejected.
  (void)set_file_mode(fd.get(), 0600);
  auto text = read_all(fd.get());
  if (!text) return fail(std::move(text.error()));
  auto doc = parse_json(*text);
  if (!doc) return fail(std::move(doc.error()));
  // A file that parses to an array, string or number is refused with the reader's invalid-type
  // wording.
  if (!doc->is_object()) return fail(invalid_type(*doc, "a map"));
  if (auto complete = complete_document(*doc); !complete) return fail(std::move(complete.error()));
  meta.document = std::move(*doc);
  return meta;
}

std::expected<void, std::string> write_meta(const SessionMeta& meta, const Json& document) {
  // The directory is created first, and the temporary file is named inside it, so the rename
  // replaces the file within the same directory.
  std::string dir = parent_path(meta.path);
  if (dir.empty()) return std::unexpected("metadata path has no parent");
  if (auto made = create_dir_durable(dir); !made) return made;
  auto temp = session_meta_temp_path(dir, meta.id);
  if (!temp) return std::unexpected(std::move(temp.error()));
  return replace_file_durably(dir, *temp, meta.path, dump_json_pretty(document));
}

std::expected<void, std::string> update_meta(
    SessionMeta& meta, const std::function<std::expected<void, std::string>(Json&)>& edit) {
  // Refusing here keeps the fresh in-memory document from replacing a file on disk that failed to
  // load.
  if (meta.load_error) {
    return std::unexpected(
        fmt::format("existing session metadata could not be loaded: {}", *meta.load_error));
  }
  // The edit works on a copy so that a failed edit or write leaves meta.document as it was.
  Json copy = meta.document;
  if (auto edited = edit(copy); !edited) return edited;
  // An edit that changes nothing, such as writing synced with its current value, touches neither
  // `updated` nor the file.
  if (json_same(copy, meta.document)) return {};
  copy[keys::kUpdated] = now_timestamp();
  if (auto written = write_meta(meta, copy); !written) return written;
  // The copy becomes the document only after a successful write, keeping memory and disk in step.
  meta.document = std::move(copy);
  return {};
}

// A null setting counts as unset, the same as a missing one.
const Json* meta_setting(const Json& document, std::string_view key) {
  auto settings = document.find(keys::kSettings);
  if (settings == document.end() || !settings->is_object()) return nullptr;
  auto value = settings->find(key);
  if (value == settings->end() || value->is_null()) return nullptr;
  return &*value;
}

// Elements that fail to read are skipped; for a loaded document, complete_document has already
// checked each one.
std::vector<PendingMessage> pending_messages(const Json& document) {
  std::vector<PendingMessage> out;
  auto pending = document.find(keys::kPending);
  if (pending == document.end() || !pending->is_array()) return out;
  for (const Json& element : *pending) {
    if (auto message = pending_message_from_value(element)) out.push_back(std::move(*message));
  }
  return out;
}

Json pending_message_to_value(const PendingMessage& message) {
  return Json{{keys::kId, message.id}, {keys::kText, message.text}};
}

// The stage is stored as its name, the same text read_stage accepts.
Json recovery_to_value(const Recovery& recovery) {
  return Json{{keys::kStage, std::string(recovery_stage_name(recovery.stage))},
              {keys::kMessageId, recovery.message_id},
              {keys::kRetry, recovery.retry}};
}

Json context_recovery_to_value(const ContextRecovery& texts) {
  return Json{{keys::kLimitMessage, texts.limit_message},
              {keys::kNewSessionMessage, texts.new_session_message},
              {keys::kTranscriptHeader, texts.transcript_header}};
}

std::string_view recovery_stage_name(RecoveryStage stage) {
  switch (stage) {
    case RecoveryStage::Compacting:
      return "Compacting";
    case RecoveryStage::Retrying:
      return "Retrying";
    case RecoveryStage::Handoff:
      return "Handoff";
    case RecoveryStage::Continuing:
      return "Continuing";
    case RecoveryStage::Resuming:
      return "Resuming";
  }
  // Reached only for a value outside the five enumerators, which falls back to the first stage's
  // name.
  return "Compacting";
}

std::expected<PendingMessage, std::string> pending_message_from_value(Json value) {
  return read_as<PendingMessage>(value, {}, "struct PendingMessage", kPendingFields);
}

std::expected<Recovery, std::string> recovery_from_value(Json value) {
  return read_as<Recovery>(value, {}, "struct Recovery", kRecoveryFields);
}

std::expected<ContextRecovery, std::string> context_recovery_from_value(Json value,
                                                                        ContextRecovery defaults) {
  return read_as<ContextRecovery>(value, std::move(defaults), "struct ContextRecovery",
                                  kContextRecoveryFields);
}

// Absent and null both mean no recovery. Past the record check, every stage but Compacting must
// carry a message id; Compacting alone may leave it empty.
std::expected<std::optional<Recovery>, std::string> meta_recovery_state(const Json& document) {
  auto it = document.find(keys::kContextRecoveryState);
  if (it == document.end() || it->is_null()) return std::optional<Recovery>();
  auto recovery = recovery_from_value(*it);
  if (!recovery) return std::unexpected("loading context recovery: " + recovery.error());
  if (recovery->stage != RecoveryStage::Compacting && recovery->message_id.empty()) {
    return std::unexpected("loading context recovery: message id is missing");
  }
  return std::optional<Recovery>(std::move(*recovery));
}

// Only an integer from 0 to next_seq inclusive is accepted; with next_seq 10, both 0 and 10 pass,
// while 11 or -1 give the error.
std::expected<int64_t, std::string> meta_history_start(const Json& document, int64_t next_seq) {
  auto it = document.find(keys::kHistoryStart);
  if (it == document.end() || it->is_null()) return 0;
  if (json_is_i64(*it)) {
    auto start = it->get<int64_t>();
    if (start >= 0 && start <= next_seq) return start;
  }
  return std::unexpected("loading context recovery: invalid history boundary");
}

std::expected<void, std::string> set_provider_session_id(SessionMeta& meta,
                                                         std::string_view provider,
                                                         std::string_view native_id) {
  // provider_entry creates the entry in the copy when missing; setting the id it already has
  // writes nothing.
  return update_meta(meta, [&](Json& doc) -> std::expected<void, std::string> {
    auto entry = provider_entry(doc, provider);
    if (!entry) return std::unexpected(std::move(entry.error()));
    (**entry)[keys::kId] = std::string(native_id);
    return {};
  });
}

std::expected<void, std::string> set_provider_synced(SessionMeta& meta, std::string_view provider,
                                                     int64_t watermark) {
  return update_meta(meta, [&](Json& doc) -> std::expected<void, std::string> {
    auto entry = provider_entry(doc, provider);
    if (!entry) return std::unexpected(std::move(entry.error()));
    (**entry)[keys::kSynced] = watermark;
    return {};
  });
}

// Each member of `values` overwrites its key and other settings stay. A null value is stored as
// null, which meta_setting then treats as unset.
std::expected<void, std::string> set_settings(SessionMeta& meta, const Json& values) {
  return update_meta(meta, [&](Json& doc) -> std::expected<void, std::string> {
    auto settings = object_member(doc, keys::kSettings);
    if (!settings) return std::unexpected(std::move(settings.error()));
    for (const auto& [key, value] : values.items()) (**settings)[key] = value;
    return {};
  });
}

// A missing pending member is created as an empty array, and the message goes at the end so the
// list stays oldest first.
std::expected<void, std::string> add_pending(SessionMeta& meta, const PendingMessage& message) {
  return update_meta(meta, [&](Json& doc) -> std::expected<void, std::string> {
    Json& pending = doc[keys::kPending];
    if (pending.is_null()) pending = Json::array();
    if (!pending.is_array()) return must_be(keys::kPending, "an array");
    pending.push_back(pending_message_to_value(message));
    return {};
  });
}

std::expected<void, std::string> remove_pending(SessionMeta& meta,
                                                const std::set<std::string>& ids) {
  // A missing or non-array pending is left alone. When no id matches, the rebuilt array equals the
  // old one and nothing is written.
  return update_meta(meta, [&](Json& doc) -> std::expected<void, std::string> {
    auto pending = doc.find(keys::kPending);
    if (pending != doc.end() && pending->is_array()) drop_entries(*pending, ids);
    return {};
  });
}

std::expected<void, std::string> write_context_recovery(
    SessionMeta& meta, const std::optional<Recovery>& recovery,
    std::optional<int64_t> history_start, const std::optional<std::string>& dropped,
    const std::optional<PendingMessage>& front) {
  // All changes land in one copy and so in one write. A null recovery clears the state, and a
  // history start also empties providers. The dropped id is removed before front is inserted, so
  // dropping and re-fronting the same id leaves one entry, at the front.
  return update_meta(meta, [&](Json& doc) -> std::expected<void, std::string> {
    doc[keys::kContextRecoveryState] = recovery ? recovery_to_value(*recovery) : Json(nullptr);
    if (history_start) {
      doc[keys::kHistoryStart] = *history_start;
      doc[keys::kProviders] = Json::object();
    }
    auto pending = doc.find(keys::kPending);
    // Unlike add_pending, a missing pending is refused here; the assignments already made to the
    // copy are discarded by update_meta with it.
    if (pending == doc.end() || !pending->is_array()) return must_be(keys::kPending, "an array");
    if (dropped) drop_entries(*pending, {*dropped});
    if (front) pending->insert(pending->begin(), pending_message_to_value(*front));
    return {};
  });
}

}  // namespace parley
