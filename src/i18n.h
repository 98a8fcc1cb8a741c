#pragma once
// Interface texts: the translation tables embedded in the program, the current interface
// language (UI locale) and the lookups that turn a message key into text.
//
// Simplified Chinese is the default language and the fallback of every lookup: a key missing
// from the current locale's table comes from the zh-CN table, and a key missing there too is
// shown as itself.

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vellamor {

// One interface language: its tag and its name written in that language.
struct UiLanguage {
  std::string_view tag;
  std::string_view name;
};

// The 14 interface languages in table order; the settings page offers them under these names.
inline constexpr std::array<UiLanguage, 14> UI_LANGUAGES{{
    {"zh-CN", "简体中文"},
    {"zh-TW", "繁體中文"},
    {"en", "English"},
    {"de", "Deutsch"},
    {"es", "Español"},
    {"fr", "Français"},
    {"id", "Bahasa Indonesia"},
    {"it", "Italiano"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"pt", "Português"},
    {"ru", "Русский"},
    {"th", "ไทย"},
    {"vi", "Tiếng Việt"},
}};

inline constexpr std::string_view kDefaultUiLocale = "zh-CN";

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Message key -> text of one locale.
using StringTable = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;
// Locale tag -> its table. Holds a table for every interface language embedded in the program.
using StringTables = std::unordered_map<std::string, StringTable, StringHash, std::equal_to<>>;

// The parsed tables, built once per process on first use (concurrent first callers wait for
// the one build) and never changed afterwards. A table that does not parse is a defect of the
// build: the process stops with "locale <tag> is not valid JSON: <cause>".
const StringTables& load_string_tables();

// The key's text in `locale`, else in zh-CN, else the key itself. An empty text is an answer.
std::string lookup_string(std::string_view locale, std::string_view key);

// The key's text in the current UI locale.
std::string t(std::string_view key);

// t(key) with every "{name}" replaced by value, left to right in one pass: a value that itself
// contains the pattern is inserted literally.
std::string t_with(std::string_view key, std::string_view name, std::string_view value);

// The replacement step of t_with on any text.
std::string fill_placeholder(std::string_view text, std::string_view name, std::string_view value);

// The current UI locale, always one of the 14 tags; computed by init_ui_locale on first use.
std::string ui_locale();

// The UI locale for a `ui_locale` setting: "system" (exactly) follows the environment
// (LANGUAGE, then LC_ALL, LC_MESSAGES, LANG); any other value is mapped as a tag.
std::string resolve_ui_locale(std::string_view setting);

// One of the 14 interface languages for any locale tag; zh-CN when nothing fits.
std::string map_ui_locale(std::string_view tag);

// The first value of the UI locale: resolve_ui_locale of the stored `ui_locale` setting.
std::string init_ui_locale();

// Replaces the current UI locale with resolve_ui_locale(setting) and returns it. Called when the
// user saves a different `ui_locale` setting; lookups follow at once.
std::string set_ui_locale(std::string_view setting);

// What the pages receive as their message table: every key of zh-CN with its text, replaced by
// the text of `locale` where that table holds the key.
std::map<std::string, std::string> bundle_strings(std::string_view locale);

}  // namespace vellamor
