/*
 * Finds the user's configuration directory and keeps the client id, the recording limit and the
 * settings there. The path functions build on config_home and pass an empty result on, so callers
 * must cope with having no directory at all. The recording limit also has a process-wide cache,
 * whose lock is held during the file access. Settings text passes a strict parser, a per-key
 * reader and the retention migration; on the way back the whole record is written again.
 * update_settings chains load, change and write under one mutex and sets an unusable file aside
 * first.
 */
#include "settings.h"

#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "log.h"
#include "platform/files.h"

namespace vellamor {
namespace {

constexpr const char* kProductDir = "Vellamor";

using files::errno_text;
using files::read_file;
using files::ReadOutcome;
using files::write_private_file;

Result<void> create_dir_all(const std::filesystem::path& dir) {
  if (auto made = files::create_private_directories(dir); !made) return fail("create config dir: " + made.error());
  return {};
}

std::string new_client_id() { return "linux_" + random_uuid_hex(); }

// An unsigned 32-bit decimal: optional '+', one or more digits, nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // Only one sign is skipped: "+7" gives 7, "++7" fails at the second '+', and a lone "+" is
  // caught as empty by the next check.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v is at most 4294967295 before the next step and v * 10 + 9
    // cannot overflow 64 bits. "4294967296" is refused at its last digit.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// One cache for the process, built on first use. It starts with known = false, so the first load
// goes to the file.
Guarded<RecordingLimit>& recording_limit_cache() {
  static Guarded<RecordingLimit> cache;
  return cache;
}

}  // namespace

// ---- configuration directory and small state files ----

std::optional<std::filesystem::path> config_home() {
  // An empty or relative XDG_CONFIG_HOME is passed over, not resolved against the working
  // directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::filesystem::path(home) / ".config";
}

std::optional<std::filesystem::path> config_dir() {
  auto base = config_home();
  if (!base) return std::nullopt;
  return *base / kProductDir;
}

std::optional<std::filesystem::path> client_id_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "client-id";
}

Result<std::string> load_client_id() {
  auto dir = config_dir();
  if (!dir) return fail("cannot locate a config directory");
  // Dereferenced without a check: client_id_path is empty only when config_dir is, which was ruled
  // out above.
  auto file = *client_id_path();
  std::string text;
  // Anything else in the file's place (not there, unreadable, a FIFO, far too long) is replaced.
  if (read_file(file, text, files::kSmallStateFileReadLimit) == ReadOutcome::Ok && is_valid_utf8(text)) {
    auto trimmed = trim_white_space(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // An id whose write fails is not returned, so the caller never uses one that the next start
  // could not find again.
  std::string id = new_client_id();
  TRY(create_dir_all(*dir));
  if (auto w = write_private_file(file, id); !w) return fail("write client id: " + w.error());
  return id;
}

std::optional<std::filesystem::path> recording_limit_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "server-max-input-seconds";
}

void store_recording_limit(std::uint32_t seconds) {
  // Zero must reach neither cache nor file, because load_recording_limit reads it as no known
  // limit.
  if (seconds == 0) return;
  std::uint32_t s = std::min(seconds, kMaxRecordingSeconds);
  // Held until the file is written, so that two threads announcing different limits cannot leave
  // one in the cache and the other in the file.
  auto cache = recording_limit_cache().lock();
  // The capped values are compared: after 300 was stored as 120, an announced 150 is also 120 and
  // writes nothing.
  if (cache->known && cache->seconds == s) return;
  *cache = RecordingLimit{true, s};
  auto path = recording_limit_path();
  if (!path) return;
  if (auto d = create_dir_all(path->parent_path()); !d) {
    log_line(d.error());
    return;
  }
  if (auto w = write_private_file(*path, std::to_string(s)); !w) log_line("write recording limit: " + w.error());
}

RecordingLimit load_recording_limit() {
  // The lock covers the read too; otherwise a limit stored meanwhile could be overwritten by the
  // older one from the file.
  auto cache = recording_limit_cache().lock();
  if (cache->known) return *cache;
  *cache = RecordingLimit{};
  auto path = recording_limit_path();
  if (!path) return *cache;
  std::string text;
  if (read_file(*path, text, files::kSmallStateFileReadLimit) != ReadOutcome::Ok || !is_valid_utf8(text)) return *cache;
  auto value = parse_u32(trim_white_space(text));
  // A file with "300" gives a known limit of 120 seconds; one with "0" gives known = false, so the
  // next call reads the file again.
  if (!value) return *cache;
  *cache = RecordingLimit{*value != 0, std::min(*value, kMaxRecordingSeconds)};
  return *cache;
}

#ifdef VELLAMOR_TESTING
void reset_recording_limit_for_tests() { *recording_limit_cache().lock() = RecordingLimit{}; }
#endif

// ---- settings ----

namespace {
// Indexed by the value of HistoryRetention, so the order must match the enumerators: "days7" at
// index 2 is Days7.
constexpr std::string_view kRetentionNames[] = {"forever", "days30", "days7", "day1", "never"};

// A name that is not in the table is an error, not a fallback to the default, so one misspelt
// value makes the whole settings object unusable.
template <class J>
Result<HistoryRetention> retention_from_json(const J& v) {
  if (v.is_string()) {
    if (auto r = retention_from_name(v.template get_ref<const std::string&>())) return *r;
    return fail("unknown variant \"" + v.template get<std::string>() + "\"");
  }
  // The unit-variant-as-map form: {"day1": null}.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    if (auto r = retention_from_name(v.begin().key())) return *r;
    return fail("unknown variant \"" + v.begin().key() + "\"");
  }
  return fail(std::string("expected a history retention name, found ") + v.type_name());
}

template <class J>
Result<std::vector<std::string>> string_list(const J& v) {
  if (!v.is_array()) return fail(std::string("expected an array, found ") + v.type_name());
  std::vector<std::string> out;
  out.reserve(v.size());
  // The first element that is not a string fails the whole list; it is never taken in part.
  for (const auto& e : v) out.push_back(TRY(json::as_string(e)));
  return out;
}

// A known key: absent keeps `target`; present must read (null included is an error).
template <class T, class J, class Read>
Result<void> take(const J& obj, std::string_view key, T& target, Read read) {
  const J* v = json::member(obj, key);
  if (!v) return {};
  auto r = read(*v);
  if (!r) return fail(std::string(key) + ": " + r.error());
  // Reached only after a successful read, so a failure leaves the target as it was.
  target = std::move(*r);
  return {};
}
}  // namespace

std::string_view retention_name(HistoryRetention r) { return kRetentionNames[static_cast<std::size_t>(r)]; }

std::optional<HistoryRetention> retention_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kRetentionNames); ++i)
    if (kRetentionNames[i] == name) return static_cast<HistoryRetention>(i);
  return std::nullopt;
}

std::optional<std::filesystem::path> settings_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

Settings default_settings() { return Settings{}; }

template <class J>
Result<Settings> settings_from_json(const J& value) {
  if (!value.is_object()) return fail(std::string("expected a settings object, found ") + value.type_name());
  Settings s;
  // Overrides the struct's default of true: a file without this key has not been through the
  // migration in parse_settings_text.
  s.retention_migrated = false;
  auto str = [](const J& v) { return json::as_string(v); };
  auto boolean = [](const J& v) { return json::as_bool(v); };
  TRY(take(value, "target_language", s.target_language, str));
  TRY(take(value, "recent_languages", s.recent_languages, [](const J& v) { return string_list(v); }));
  TRY(take(value, "commit_ime", s.commit_ime, boolean));
  TRY(take(value, "history_retention", s.history_retention, [](const J& v) { return retention_from_json(v); }));
  TRY(take(value, "retention_migrated", s.retention_migrated, boolean));
  TRY(take(value, "hotkey", s.hotkey, str));
  TRY(take(value, "autostart", s.autostart, boolean));
  TRY(take(value, "auto_update", s.auto_update, boolean));
  TRY(take(value, "ui_locale", s.ui_locale, str));
  return s;
}
// The template's body is in this file, so a further JSON type needs its own instantiation here and
// its declaration in the header.
template Result<Settings> settings_from_json<json::Sorted>(const json::Sorted&);
template Result<Settings> settings_from_json<json::Ordered>(const json::Ordered&);

json::Ordered settings_to_json(const Settings& s) {
  json::Ordered o = json::Ordered::object();
  o["target_language"] = s.target_language;
  o["recent_languages"] = json::Ordered::array();
  for (const auto& tag : s.recent_languages) o["recent_languages"].push_back(tag);
  o["commit_ime"] = s.commit_ime;
  o["history_retention"] = std::string(retention_name(s.history_retention));
  o["retention_migrated"] = s.retention_migrated;
  o["hotkey"] = s.hotkey;
  o["autostart"] = s.autostart;
  o["auto_update"] = s.auto_update;
  o["ui_locale"] = s.ui_locale;
  return o;
}

std::string settings_file_text(const Settings& s) {
  // The caller's record keeps its own flag. Stored without the flag, a user's choice of Forever
  // would become Days7 at the next load.
  Settings stored = s;
  stored.retention_migrated = true;
  return json::dump_pretty(settings_to_json(stored));
}

std::optional<Settings> parse_settings_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto parsed = json::parse_ordered(text);
  if (!parsed) return std::nullopt;
  auto s = settings_from_json(*parsed);
  if (!s) return std::nullopt;
  // Only a Forever stored without the flag becomes Days7; Days30, for example, stays. Once the
  // file is written back with the flag, a Forever chosen later is kept.
  if (!s->retention_migrated) {
    if (s->history_retention == HistoryRetention::Forever) s->history_retention = HistoryRetention::Days7;
    s->retention_migrated = true;
  }
  return std::move(*s);
}

LoadedSettings load_settings_checked() {
  LoadedSettings out;
  auto path = settings_path();
  if (!path) return out;
  std::string text;
  // Set ahead of the read for the outcomes that give no reason of their own; a missing or accepted
  // file clears it.
  out.why_unusable = "did not parse";
  switch (read_file(*path, text, files::kStateFileReadLimit)) {
    case ReadOutcome::Missing: out.why_unusable.clear(); return out;
    case ReadOutcome::Failed: out.status = SettingsFile::Unusable; return out;
    case ReadOutcome::TooLarge:
      out.status = SettingsFile::Unusable;
      out.why_unusable = "is larger than " + std::to_string(files::kStateFileReadLimit) + " bytes";
      return out;
    case ReadOutcome::NotRegular:
      out.status = SettingsFile::Unusable;
      out.why_unusable = "is not a regular file";
      return out;
    case ReadOutcome::Ok: break;
  }
  // Unusable is assumed until the text is accepted, so the early return below reports it together
  // with the default settings.
  out.status = SettingsFile::Unusable;
  auto s = parse_settings_text(text);
  if (!s) return out;
  out.settings = std::move(*s);
  out.status = SettingsFile::Parsed;
  out.why_unusable.clear();
  return out;
}

Settings load_settings() { return load_settings_checked().settings; }

Result<void> write_settings(const Settings& s) {
  auto path = settings_path();
  if (!path) return fail("cannot locate a config directory");
  TRY(create_dir_all(path->parent_path()));
  std::string text = settings_file_text(s);

  // A reader must never see a half-written file: it would fall back to the defaults, and a
  // following load-change-write would store them.
  if (auto w = write_private_file(*path, text); !w) return fail("write settings: " + w.error());
  return {};
}

Result<void> update_settings(const std::function<void(Settings&)>& change) {
  // Covers load, change and write together: with only the write locked, two callers could load the
  // same record and the later one would undo the earlier one's change. The mutex is not recursive,
  // so `change` must not call update_settings.
  static std::mutex writing;
  std::lock_guard lock(writing);
  LoadedSettings loaded = load_settings_checked();
  if (loaded.status == SettingsFile::Unusable) {
    if (auto path = settings_path()) {
      auto kept = files::keep_damaged(*path);
      // When the file cannot be moved aside, `change` is not called and nothing is written.
      if (!kept) return fail("keep damaged settings: " + kept.error());
      log_line("settings.json " + loaded.why_unusable + "; kept as " + *kept);
    }
  }
  change(loaded.settings);
  return write_settings(loaded.settings);
}

}  // namespace vellamor
