#pragma once
// Output languages: the three language documents embedded in the program (how languages are
// shown, what the service offers, the menu labels in each interface language), the menu rows
// built from them, and the one operation that changes the output language.
//
// Nothing is cached: every call parses the documents it needs.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "platform/json.h"

namespace vellamor::shell {
class App;
}

namespace vellamor {

// One row of a language menu.
struct LanguageMenuRow {
  std::string tag;
  std::string label;
  bool checked = false;
  bool operator==(const LanguageMenuRow&) const = default;
};

// The presentation document with `translation_target_variants` set to the catalogue's offered
// variants (the unserved ones removed). This is what the settings page receives.
json::Ordered language_documents();

// One row per offered output language, labelled in `ui_locale` (a UI locale without a list of
// its own reads the zh-CN list): first the recent languages that resolve to a row (most recent
// first, no duplicates), then every other row in the language's label order. `checked` marks
// the row that `current` resolves to. A tag resolves to the row with that tag, else to the first
// row whose language code (the tag up to its first "-") is the whole tag.
std::vector<LanguageMenuRow> language_menu_labels(std::string_view ui_locale, const std::vector<std::string>& recent,
                                                  std::string_view current);

// Whether `tag` may be stored as the output language: "source", an offered variant, or the tag of
// a presentation entry that is a translation target.
bool output_language_offered(std::string_view tag);

// Stores the output language: refuses a tag that is not offered with the text of
// `language.unavailable`, otherwise sets `target_language` and (except for "source") moves the
// tag to the front of `recent_languages`, keeping five, and writes the settings; a write failure
// is returned untranslated. Tells nobody.
Result<void> store_output_language(std::string_view tag);

// What the rest of the program does after a stored choice. The settings-window half starts out as
// `eval_in_settings_window` (settings_window.h); the tray half is filled in once the tray exists.
struct OutputLanguageNotices {
  // Re-translates the tray and rebuilds its language rows and check marks.
  std::function<void(shell::App&)> retitle_tray;
  // Evaluates the script in the settings window's page when that window exists, ignoring failures.
  std::function<void(shell::App&, const std::string& script)> eval_in_settings_window;
};
void set_output_language_notices(OutputLanguageNotices notices);
OutputLanguageNotices output_language_notices();

// store_output_language, then on success retitles the tray and sends "output-language-changed"
// to the settings page.
Result<void> set_output_language(shell::App& app, std::string_view tag);

inline constexpr std::size_t kMaxRecentLanguages = 5;

}  // namespace vellamor
