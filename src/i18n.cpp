/*
 * Turns message keys into text from JSON tables linked into the program. The tables are parsed
 * together on first use and then shared read-only, so lookups in them take no lock. The current
 * locale is a separate value behind a mutex, computed from the settings or the environment when
 * first needed and replaceable later. Each t call reads that locale and then searches its table,
 * the default table and finally falls back to the key.
 */
#include "i18n.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "log.h"
#include "platform/json.h"
#include "settings.h"

// The build lists the embedded tables as VELLAMOR_I18N_TABLE(symbol suffix, tag), one per
// interface language whose table file exists.
#define VELLAMOR_I18N_TABLE(sym, tag)                      \
  extern "C" const unsigned char vellamor_i18n_##sym[];   \
  extern "C" const std::size_t vellamor_i18n_##sym##_size;
#include "i18n_tables.inc"
#undef VELLAMOR_I18N_TABLE

namespace vellamor {
namespace {

// Holds the address of the size, not its value: the size is defined outside this source, so its
// value is no constant expression, while its address is one and lets the array be constexpr.
struct EmbeddedTable {
  std::string_view tag;
  const unsigned char* data;
  const std::size_t* size;
};

// The same list is included a second time, now expanding each entry to an array element instead of
// declarations.
#define VELLAMOR_I18N_TABLE(sym, tag) EmbeddedTable{tag, vellamor_i18n_##sym, &vellamor_i18n_##sym##_size},
constexpr EmbeddedTable kEmbeddedTables[] = {
#include "i18n_tables.inc"
};
#undef VELLAMOR_I18N_TABLE

std::string_view embedded_text(const EmbeddedTable& e) {
  return {reinterpret_cast<const char*>(e.data), *e.size};
}

// Written to stderr as well as the log, because the process ends at once.
[[noreturn]] void fatal(const std::string& message) {
  log_line(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

Result<StringTable> parse_table(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("not an object");
  StringTable table;
  table.reserve(doc->size());
  for (auto& [key, value] : doc->items()) {
    // One value that is not a string rejects the whole table, which build_tables treats as fatal.
    if (!value.is_string()) return fail("the value of " + key + " is not a string");
    table.emplace(key, value.get<std::string>());
  }
  return table;
}

StringTables build_tables() {
  StringTables tables;
  // Table order, so that a broken table is reported the same way on every run.
  for (const auto& lang : UI_LANGUAGES) {
    auto it = std::find_if(std::begin(kEmbeddedTables), std::end(kEmbeddedTables),
                           [&](const EmbeddedTable& e) { return e.tag == lang.tag; });
    // A language without an embedded table is skipped, so its lookups end in the zh-CN table.
    if (it == std::end(kEmbeddedTables)) continue;
    auto table = parse_table(embedded_text(*it));
    if (!table) fatal("locale " + std::string(lang.tag) + " is not valid JSON: " + table.error());
    tables.emplace(std::string(lang.tag), std::move(*table));
  }
  return tables;
}

// Folds A to Z only, so the result does not depend on the C locale of the process.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// A variable that is unset, empty or not valid UTF-8 gives nothing.
std::optional<std::string_view> usable_env(const char* name) {
  // The returned view points into the environment itself, so it must be used before that variable
  // is changed.
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::string_view value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

// The user's preferred locale from the environment, cut to its language part and written with
// hyphens; nothing when no variable names one.
std::optional<std::string> environment_locale() {
  std::optional<std::string_view> entry;
  // A usable LANGUAGE hides the other variables. Just its first entry counts: "de:en" gives "de".
  if (auto language = usable_env("LANGUAGE")) {
    entry = language->substr(0, language->find(':'));
  } else {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      if ((entry = usable_env(name))) break;
    }
  }
  if (!entry) return std::nullopt;
  // Drops the encoding and the modifier: "pt_BR.UTF-8" becomes "pt-BR".
  std::string out(entry->substr(0, entry->find_first_of(".@")));
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

struct UiLocaleState {
  std::mutex mutex;
  std::optional<std::string> tag;
};

UiLocaleState& ui_locale_state() {
  static UiLocaleState state;
  return state;
}

}  // namespace

const StringTables& load_string_tables() {
  static const StringTables tables = build_tables();
  return tables;
}

std::string lookup_string(std::string_view locale, std::string_view key) {
  const auto& tables = load_string_tables();
  if (auto table = tables.find(locale); table != tables.end()) {
    if (auto it = table->second.find(key); it != table->second.end()) return it->second;
  }
  if (auto table = tables.find(kDefaultUiLocale); table != tables.end()) {
    if (auto it = table->second.find(key); it != table->second.end()) return it->second;
  }
  return std::string(key);
}

std::string t(std::string_view key) { return lookup_string(ui_locale(), key); }

std::string fill_placeholder(std::string_view text, std::string_view name, std::string_view value) {
  // The braces keep the pattern non-empty even for an empty name, so each hit moves `pos` forward
  // and the loop ends.
  std::string pattern = "{" + std::string(name) + "}";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(pattern, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out.append(value);
    // Continues after the pattern in the source text, so an inserted value is never searched
    // again.
    pos = hit + pattern.size();
  }
  out.append(text, pos);
  return out;
}

std::string t_with(std::string_view key, std::string_view name, std::string_view value) {
  return fill_placeholder(t(key), name, value);
}

std::string map_ui_locale(std::string_view tag) {
  // The same white space as everywhere else in the program: Unicode's, not only ASCII blanks.
  tag = trim_white_space(tag);
  if (tag.empty()) return std::string(kDefaultUiLocale);
  std::string norm(tag);
  std::replace(norm.begin(), norm.end(), '_', '-');

  // Whole tags go first and come back in the table's spelling: "zh_tw" gives "zh-TW".
  for (const auto& lang : UI_LANGUAGES)
    if (ascii_iequal(norm, lang.tag)) return std::string(lang.tag);

  std::string lower = ascii_lower(norm);
  std::string_view rest(lower);
  std::string_view primary = rest.substr(0, rest.find('-'));
  // Chinese needs its own branch because its tags carry a region, so a bare "zh" would match
  // nothing below. Only the second subtag decides: "zh-Hant-HK" gives "zh-TW" through "hant", and
  // "zh-SG" gives "zh-CN".
  if (primary == "zh") {
    std::string_view second;
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
      second = rest.substr(dash + 1);
      second = second.substr(0, second.find('-'));
    }
    if (second == "hant" || second == "tw" || second == "hk" || second == "mo") return "zh-TW";
    return "zh-CN";
  }
  // Drops the region of other languages: "pt-BR" gives "pt". A tag such as "C" matches nothing and
  // ends in the default.
  for (const auto& lang : UI_LANGUAGES)
    if (primary == lang.tag) return std::string(lang.tag);
  // The older ISO 639 code for Indonesian.
  if (primary == "in") return "id";
  return std::string(kDefaultUiLocale);
}

std::string resolve_ui_locale(std::string_view setting) {
  if (setting == "system") {
    auto entry = environment_locale();
    if (!entry) return std::string(kDefaultUiLocale);
    return map_ui_locale(*entry);
  }
  return map_ui_locale(setting);
}

std::string init_ui_locale() { return resolve_ui_locale(load_settings().ui_locale); }

std::string ui_locale() {
  auto& state = ui_locale_state();
  std::lock_guard lock(state.mutex);
  // The settings are read while the mutex is held, so nothing on that path may call t or
  // ui_locale: the same thread would lock the mutex twice.
  if (!state.tag) state.tag = init_ui_locale();
  return *state.tag;
}

std::string set_ui_locale(std::string_view setting) {
  // Resolved before the lock is taken, so readers wait just for the assignment. If this runs
  // before the first ui_locale call, the stored setting is not consulted at all.
  std::string tag = resolve_ui_locale(setting);
  auto& state = ui_locale_state();
  std::lock_guard lock(state.mutex);
  state.tag = tag;
  return tag;
}

std::map<std::string, std::string> bundle_strings(std::string_view locale) {
  const auto& tables = load_string_tables();
  std::map<std::string, std::string> out;
  if (auto zh = tables.find(kDefaultUiLocale); zh != tables.end())
    for (const auto& [key, text] : zh->second) out[key] = text;
  // The second pass overwrites the defaults, and it also adds keys that only this locale has. An
  // unknown locale leaves the plain default texts.
  if (locale != kDefaultUiLocale) {
    if (auto table = tables.find(locale); table != tables.end())
      for (const auto& [key, text] : table->second) out[key] = text;
  }
  return out;
}

}  // namespace vellamor
