/*
 * Parses the embedded language documents on demand and answers from them which output languages
 * exist, how a menu lists them and whether a tag may be stored. The menu rows come from the label
 * document alone, while the check on a tag uses the presentation document merged with the
 * catalogue's variants. A change runs through that check, then the settings update, then the
 * notices. The notices are the only state kept here, and their mutex covers just copying them in
 * and out.
 */
#include "languages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "i18n.h"
#include "log.h"
#include "settings.h"
#include "settings_window.h"

extern "C" const unsigned char vellamor_lang_presentation[];
extern "C" const std::size_t vellamor_lang_presentation_size;
extern "C" const unsigned char vellamor_lang_catalog[];
extern "C" const std::size_t vellamor_lang_catalog_size;
extern "C" const unsigned char vellamor_lang_menu_labels[];
extern "C" const std::size_t vellamor_lang_menu_labels_size;

namespace vellamor {
namespace {

std::string_view embedded(const unsigned char* data, std::size_t size) {
  // The length comes with the data, so the bytes need no terminating zero.
  return {reinterpret_cast<const char*>(data), size};
}

// The documents are part of the program; one that does not parse or lacks a list used here is a
// defect of the build, and nothing sensible can be offered without it.
[[noreturn]] void defect(std::string_view what, std::string_view cause) {
  log_line(std::string(what) + ": " + std::string(cause));
  // A string_view need not end in a zero, so each text is printed with its explicit length.
  std::fprintf(stderr, "%.*s: %.*s\n", int(what.size()), what.data(), int(cause.size()), cause.data());
  std::fflush(stderr);
  std::abort();
}

json::Ordered parse_document(std::string_view text, std::string_view what) {
  auto doc = json::parse_ordered(text);
  if (!doc) defect(what, doc.error());
  if (!doc->is_object()) defect(what, "not an object");
  return std::move(*doc);
}

json::Ordered presentation_document() {
  return parse_document(embedded(vellamor_lang_presentation, vellamor_lang_presentation_size),
                        "language presentation");
}

json::Ordered catalog_document() {
  return parse_document(embedded(vellamor_lang_catalog, vellamor_lang_catalog_size), "language capabilities");
}

// Without a "-" find gives npos and substr keeps the whole tag: "pt-BR" becomes "pt", "en" stays
// "en".
std::string_view base_of(std::string_view tag) { return tag.substr(0, tag.find('-')); }

// The catalogue's variants without the unserved ones; non-string elements are kept as they are.
json::Ordered offered_variants(const json::Ordered& catalog) {
  const auto* variants = json::member(catalog, "translation_target_variants");
  if (!variants || !variants->is_array()) defect("target variants", "missing or not a list");
  std::vector<std::string> unserved;
  if (const auto* u = json::member(catalog, "translation_unserved"); u && u->is_array()) {
    for (const auto& e : *u)
      if (e.is_string()) unserved.push_back(e.get<std::string>());
  }
  json::Ordered kept = json::Ordered::array();
  for (const auto& v : *variants) {
    if (v.is_string()) {
      const auto& tag = v.get_ref<const std::string&>();
      // An unserved bare code takes all its variants with it: "pt" drops "pt" and "pt-BR", while
      // an unserved "pt-BR" drops only itself.
      bool drop = std::any_of(unserved.begin(), unserved.end(),
                              [&](const std::string& u) { return tag == u || base_of(tag) == u; });
      if (drop) continue;
    }
    kept.push_back(v);
  }
  return kept;
}

using MenuList = std::vector<std::pair<std::string, std::string>>;

MenuList menu_list(std::string_view ui_locale) {
  auto doc = parse_document(embedded(vellamor_lang_menu_labels, vellamor_lang_menu_labels_size),
                            "language menu labels");
  const auto* list = json::member(doc, ui_locale);
  // An interface locale without a list is no defect by itself; the program stops only if the
  // default list is unusable too.
  if (!list) list = json::member(doc, kDefaultUiLocale);
  if (!list || !list->is_array()) defect("language menu labels", "no list for " + std::string(ui_locale));
  MenuList out;
  out.reserve(list->size());
  for (const auto& row : *list) {
    if (!row.is_array() || row.size() != 2 || !row[0].is_string() || !row[1].is_string())
      defect("known menu target", "a row is not a [tag, label] pair");
    out.emplace_back(row[0].get<std::string>(), row[1].get<std::string>());
  }
  return out;
}

// The row a stored tag stands for: the same tag, else the first row of that language (older
// settings hold bare language codes such as "en").
std::optional<std::size_t> resolve_row(const MenuList& list, std::string_view tag) {
  // Two passes, so that an exact match further down beats an earlier row of the same language.
  // Only the row's tag is shortened, never the stored one: with just "en-US" listed, "en" finds it
  // but "en-GB" finds nothing.
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].first == tag) return i;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (base_of(list[i].first) == tag) return i;
  return std::nullopt;
}

struct Notices {
  std::mutex mutex;
  // The settings page is told through the shell from the start; the tray joins once it exists.
  OutputLanguageNotices value{.retitle_tray = {}, .eval_in_settings_window = eval_in_settings_window};
};

Notices& notices() {
  static Notices n;
  return n;
}

}  // namespace

json::Ordered language_documents() {
  auto presentation = presentation_document();
  auto catalog = catalog_document();
  presentation["translation_target_variants"] = offered_variants(catalog);
  return presentation;
}

std::vector<LanguageMenuRow> language_menu_labels(std::string_view ui_locale, const std::vector<std::string>& recent,
                                                  std::string_view current) {
  const MenuList list = menu_list(ui_locale);
  // Stays empty when the current tag resolves to no row; then no row is checked.
  const auto checked = resolve_row(list, current);

  std::vector<bool> taken(list.size(), false);
  std::vector<std::size_t> order;
  order.reserve(list.size());
  // Duplicates are judged by row, not by tag text. With rows en-US, de, fr and recent fr, en,
  // en-US, the order becomes fr, en-US, de: "en" already took the en-US row, so the third entry is
  // skipped.
  for (const auto& tag : recent) {
    auto row = resolve_row(list, tag);
    if (!row || taken[*row]) continue;
    taken[*row] = true;
    order.push_back(*row);
  }
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!taken[i]) order.push_back(i);

  std::vector<LanguageMenuRow> rows;
  rows.reserve(order.size());
  for (std::size_t i : order) rows.push_back({list[i].first, list[i].second, checked && *checked == i});
  return rows;
}

bool output_language_offered(std::string_view tag) {
  if (tag == "source") return true;
  auto docs = language_documents();
  // The key is certain to exist here, because language_documents has just set it.
  for (const auto& v : docs["translation_target_variants"])
    if (v.is_string() && v.get_ref<const std::string&>() == tag) return true;
  const auto* entries = json::member(docs, "entries");
  if (!entries || !entries->is_array()) defect("catalog entries", "missing or not a list");
  for (const auto& e : *entries) {
    const auto* t = json::member(e, "tag");
    const auto* translation = json::member(e, "translation");
    // The types are tested before the values are read, so an entry of another shape is passed
    // over. The tag must match exactly; no language code is resolved here.
    if (t && t->is_string() && t->get_ref<const std::string&>() == tag && translation && translation->is_boolean() &&
        translation->get<bool>())
      return true;
  }
  return false;
}

Result<void> store_output_language(std::string_view tag) {
  if (!output_language_offered(tag)) return fail(t("language.unavailable"));
  return update_settings([tag](Settings& settings) {
    settings.target_language = std::string(tag);
    if (tag != "source") {
      auto& recent = settings.recent_languages;
      // Erasing first keeps the tag from appearing twice. From a, b, c, d, e, picking c gives c,
      // a, b, d, e, and picking f gives f, a, b, c, d, with e falling off the end.
      std::erase(recent, tag);
      recent.insert(recent.begin(), std::string(tag));
      if (recent.size() > kMaxRecentLanguages) recent.resize(kMaxRecentLanguages);
    }
  });
}

// Replaces both halves at once, so a caller that adds one must pass the other along or it is lost.
void set_output_language_notices(OutputLanguageNotices value) {
  auto& n = notices();
  std::lock_guard lock(n.mutex);
  n.value = std::move(value);
}

OutputLanguageNotices output_language_notices() {
  auto& n = notices();
  std::lock_guard lock(n.mutex);
  return n.value;
}

Result<void> set_output_language(shell::App& app, std::string_view tag) {
  // A refused tag or failed write returns here, before anyone is told of a change.
  TRY(store_output_language(tag));
  // Works on a copy, so the callbacks run without the mutex and may themselves replace the
  // notices. Either half can be empty, and calling an empty std::function would throw, hence the
  // tests.
  OutputLanguageNotices current = output_language_notices();
  if (current.retitle_tray) current.retitle_tray(app);
  if (current.eval_in_settings_window)
    current.eval_in_settings_window(app, "window.dispatchEvent(new Event('output-language-changed'))");
  return {};
}

}  // namespace vellamor
