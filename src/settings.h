#pragma once
// The configuration directory, the small state files in it (`client-id`,
// `server-max-input-seconds` with its in-memory cache) and the user's settings in
// `settings.json`, which is read and written whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "platform/json.h"

namespace vellamor {

// ---- configuration directory and small state files ----

// The base of the user's configuration: $XDG_CONFIG_HOME when it is absolute, else
// $HOME/.config; nothing when neither gives one. The autostart directory lies in it too.
std::optional<std::filesystem::path> config_home();

// config_home()/Vellamor. Never creates the directory.
std::optional<std::filesystem::path> config_dir();

// config_dir()/client-id, or nothing.
std::optional<std::filesystem::path> client_id_path();

// The installation's client id from `client-id` (trimmed), or a new "linux_<32 hex>" id written
// there when the file is missing, unreadable or blank, or is no id at all (not a regular file,
// or longer than any id). Errors: "cannot locate a config directory", "create config dir: ...",
// "write client id: ...".
Result<std::string> load_client_id();

// config_dir()/server-max-input-seconds, or nothing.
std::optional<std::filesystem::path> recording_limit_path();

struct RecordingLimit {
  bool known = false;
  std::uint32_t seconds = 0;  // meaningless while !known; never above 120 while known
  bool operator==(const RecordingLimit&) const = default;
};

inline constexpr std::uint32_t kMaxRecordingSeconds = 120;

// Records the limit the service announced (0 is ignored, values above 120 are capped). The
// cache changes first; the file is written only when the cached value changes. Failures are
// logged, never returned.
void store_recording_limit(std::uint32_t seconds);

// The cached limit, or the one in the file (cached when known). A missing or damaged file
// gives known = false, and the next call reads the file again.
RecordingLimit load_recording_limit();

#ifdef VELLAMOR_TESTING
// Forgets the cached recording limit, as at process start.
void reset_recording_limit_for_tests();
#endif

// ---- settings ----

enum class HistoryRetention : std::uint8_t { Forever, Days30, Days7, Day1, Never };

// "forever", "days30", "days7", "day1", "never".
std::string_view retention_name(HistoryRetention r);
std::optional<HistoryRetention> retention_from_name(std::string_view name);

struct Settings {
  std::string target_language = "source";
  std::vector<std::string> recent_languages;
  bool commit_ime = true;
  HistoryRetention history_retention = HistoryRetention::Days7;
  bool retention_migrated = true;
  std::string hotkey = "Ctrl+Alt+Space";
  bool autostart = true;
  bool auto_update = true;
  std::string ui_locale = "system";
  bool operator==(const Settings&) const = default;
};

// config_dir()/settings.json, or nothing.
std::optional<std::filesystem::path> settings_path();

Settings default_settings();

// Reads one settings object with the file's rules: unknown keys ignored, missing keys take the
// default (retention_migrated: false), any wrong type or null for a known key fails with
// "<key>: <why>". No retention migration is applied here.
template <class J>
Result<Settings> settings_from_json(const J& value);
extern template Result<Settings> settings_from_json<json::Sorted>(const json::Sorted&);
extern template Result<Settings> settings_from_json<json::Ordered>(const json::Ordered&);

// The record as a JSON object in stored key order (retention_migrated as held).
json::Ordered settings_to_json(const Settings& s);

// The exact text `write_settings` stores: pretty JSON, retention_migrated always true, no final
// line end.
std::string settings_file_text(const Settings& s);

// The settings of a settings.json text, migrated, or none when the text is not UTF-8, not one
// JSON object by the strict reader's rules, or `settings_from_json` refuses it.
std::optional<Settings> parse_settings_text(std::string_view text);

enum class SettingsFile : std::uint8_t {
  Absent,    // no configuration directory or no settings.json
  Parsed,    // the file was read and accepted
  Unusable,  // the file exists but could not be read or was rejected; defaults were returned
};

struct LoadedSettings {
  Settings settings;
  SettingsFile status = SettingsFile::Absent;
  // For the log when Unusable: "did not parse", or why the file was not even read.
  std::string why_unusable;
};

// Like load_settings, and tells whether the file was there and accepted, so that a caller does
// not write defaults back over a file the user can still repair.
LoadedSettings load_settings_checked();

// The settings from settings.json, migrated; defaults on any failure (a file larger than
// files::kStateFileReadLimit is not read). Never fails.
Settings load_settings();

// Replaces settings.json atomically (temporary file in the same directory, then rename), private
// to the user (0600).
// Errors: "cannot locate a config directory", "create config dir: ...", "write settings: ...".
Result<void> write_settings(const Settings& s);

// The one way to change settings the user asked to change: reads settings.json, lets `change`
// edit the record and writes it back. A file that is there but cannot be read or was refused is
// first moved aside to "settings.json.damaged-<unix seconds>" (never over an earlier one, and
// logged), so that the defaults never replace what the user may still repair. Calls in this
// process do not interleave. Errors as write_settings, and "keep damaged settings: ...".
Result<void> update_settings(const std::function<void(Settings&)>& change);

}  // namespace vellamor
