// Translation tables, lookups and the choice of the interface language.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "i18n.h"
#include "scoped_env.h"

namespace vellamor {
namespace {

// Every source file of the program, read whole.
std::vector<std::string> program_sources() {
  // Without the variable the result is empty rather than an error. Both callers guard against
  // that, one with an assertion on the list and the other with a minimum count of matches, so a
  // scan of nothing cannot pass.
  const char* root = std::getenv("VELLAMOR_SOURCE_DIR");
  std::vector<std::string> out;
  if (!root) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(root) / "src")) {
    auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    std::ifstream in(entry.path());
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Collects into a set, so a marker that occurs twice counts once and comparisons made with it
// ignore repetition. Only lower-case letters and underscores match: "{Hours}" is plain text here.
std::set<std::string> placeholders_of(const std::string& text) {
  static const std::regex marker(R"(\{[a-z_]+\})");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), marker); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

// Keeps a null pointer apart from an empty string, so that a case row can tell an unset variable
// from one set to nothing.
std::optional<std::string> maybe(const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; }

// A missing table throws, which fails the calling test with the locale's name. The tests that
// merely allow for a table, such as "ja" or "de", ask count() first.
const StringTable& table(std::string_view locale) {
  const auto& tables = load_string_tables();
  auto it = tables.find(locale);
  if (it == tables.end()) throw std::runtime_error("no table " + std::string(locale));
  return it->second;
}

TEST(StringTables, EveryTableHoldsTheKeysOfTheFallbackTable) {
  const auto& tables = load_string_tables();
  ASSERT_TRUE(tables.count("zh-CN"));
  ASSERT_TRUE(tables.count("en"));
  std::set<std::string> expected;
  // Comparing whole sets catches a key too many as well as a key too few. The zh-CN table sets the
  // measure because lookups fall back to it.
  for (const auto& [key, text] : table("zh-CN")) expected.insert(key);
  for (const auto& [locale, tbl] : tables) {
    std::set<std::string> keys;
    for (const auto& [key, text] : tbl) keys.insert(key);
    EXPECT_EQ(keys, expected) << "table " << locale;
  }
  // Only interface languages are embedded.
  for (const auto& [locale, tbl] : tables) {
    bool known = false;
    for (const auto& lang : UI_LANGUAGES) known |= lang.tag == locale;
    EXPECT_TRUE(known) << locale;
  }
}

TEST(StringTables, EveryKeyTheProgramNamesIsInEveryTable) {
  auto sources = program_sources();
  ASSERT_FALSE(sources.empty()) << "VELLAMOR_SOURCE_DIR not set";
  // A key is "<area>.<name>" with an area of the tables; file names of the same shape
  // ("history.json", "settings.h") are not keys.
  std::set<std::string> areas;
  // The area is what stands before the first dot: "hud.out_of_credits_hours" gives "hud". A new
  // area in the tables therefore joins the scan by itself.
  for (const auto& [key, text] : table("zh-CN")) areas.insert(key.substr(0, key.find('.')));
  // Needed because areas and file names overlap: "history" is an area, so "history.json" would
  // otherwise be taken for a key. It follows that a key must not end in one of these words, or
  // this scan passes it over.
  const std::set<std::string> file_types = {"h", "cpp", "inc", "json", "html", "js", "css", "txt", "log", "desktop", "png", "svg"};
  // The quotes must enclose the whole key, with exactly one dot inside. A key put together at run
  // time from pieces does not match, so this test does not check it.
  static const std::regex literal(R"re("([a-z_]+)\.([a-z0-9_]+)")re");
  std::set<std::string> named;
  for (const auto& text : sources)
    for (auto it = std::sregex_iterator(text.begin(), text.end(), literal); it != std::sregex_iterator(); ++it)
      if (areas.count((*it)[1]) && !file_types.count((*it)[2])) named.insert((*it)[1].str() + "." + (*it)[2].str());
  // The scan finds the keys it must (the error kinds' keys, the HUD's refusals, the tray's rows).
  for (const char* key : {"error.network", "error.reauthenticate", "hud.out_of_credits_hours", "tray.quota_value"})
    EXPECT_TRUE(named.count(key)) << key;
  for (const auto& [locale, tbl] : load_string_tables())
    for (const auto& key : named) EXPECT_TRUE(tbl.contains(key)) << key << " missing in " << locale;
}

TEST(StringTables, PlaceholdersTheProgramFillsAreInEveryTable) {
  // Every table carries the placeholders of the English text, no more and no fewer.
  const auto& en = table("en");
  for (const auto& [locale, tbl] : load_string_tables())
    for (const auto& [key, text] : tbl)
      EXPECT_EQ(placeholders_of(text), placeholders_of(en.at(key))) << locale << " " << key;
  // And the ones the program fills are there to be filled.
  static const std::regex fill(R"re((?:t_with\(|fill_placeholder\(t\()\s*"([^"]+)"\)?,\s*"([a-z_]+)")re");
  // The pattern above takes calls whose key and placeholder name are both literals. From
  // t_with("hud.out_of_credits_hours", "hours", ...) it captures the key and "hours", and each
  // table's text must then contain "{hours}". Counting the matches keeps the test from passing
  // when the sources are not found or the calls change shape.
  std::size_t found = 0;
  for (const auto& text : program_sources())
    for (auto it = std::sregex_iterator(text.begin(), text.end(), fill); it != std::sregex_iterator(); ++it) {
      ++found;
      for (const auto& [locale, tbl] : load_string_tables())
        EXPECT_TRUE(placeholders_of(tbl.at((*it)[1])).count("{" + (*it)[2].str() + "}"))
            << (*it)[1] << " {" << (*it)[2] << "} in " << locale;
    }
  EXPECT_GE(found, 2u);
}

TEST(StringTables, EnglishTextsShownWordForWord) {
  // These texts are pinned on purpose: rewording one in the English table means changing it here
  // too.
  const auto& en = table("en");
  for (auto [key, text] : {std::pair{"error.network", "Cannot reach the server — check your connection"},
                           std::pair{"hud.out_of_credits_hours", "Back in about {hours} h · Redeem a code in Settings"},
                           std::pair{"tray.quota_unknown", "Credits  —"},
                           std::pair{"tray.quota_value", "Credits  {remaining} / {total}"},
                           std::pair{"window.signin", "Sign in to Vellamor"}})
    EXPECT_EQ(en.at(key), text) << key;
}

TEST(StringTables, ShapedTextsInEveryTable) {
  for (const auto& [locale, tbl] : load_string_tables()) {
    SCOPED_TRACE(locale);
    // The report code sits on the first of two lines: the settings row keeps only that line.
    const std::string& sent = tbl.at("report.sent");
    auto nl = sent.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(sent.find('\n', nl + 1), std::string::npos);
    // The search covers only the part before the line end, so a translation that moves {code} to
    // the second line fails.
    EXPECT_NE(sent.substr(0, nl).find("{code}"), std::string::npos);
    // The command to bind appears once in the manual-route explanation.
    const std::string& body = tbl.at("hotkey.manual_body");
    auto first = body.find("{command}");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(body.find("{command}", first + 1), std::string::npos);
    EXPECT_NE(tbl.at("hotkey.no_access_body").find("https://vellamor.app/"), std::string::npos);
    // Equal key sets say nothing about the values, so blank entries are caught here; the blanks
    // test in i18n_tables_test skips them and relies on this.
    for (const auto& [key, text] : tbl) EXPECT_FALSE(text.empty()) << key;
  }
}

TEST(Lookup, FallsBackToSimplifiedChineseThenToTheKey) {
  const auto& zh = table("zh-CN");
  const auto& en = table("en");
  EXPECT_EQ(lookup_string("en", "tray.quit"), en.at("tray.quit"));
  EXPECT_EQ(lookup_string("zh-CN", "tray.quit"), zh.at("tray.quit"));
  // A locale without a table (or not a locale at all) reads the zh-CN text.
  EXPECT_EQ(lookup_string("xx", "tray.quit"), zh.at("tray.quit"));
  EXPECT_EQ(lookup_string("", "hud.ready"), zh.at("hud.ready"));
  // Holds only while there is no Japanese table. Once one is embedded, the lookup gives its own
  // text and the zh-CN expectation no longer applies.
  if (!load_string_tables().count("ja")) {
    EXPECT_EQ(lookup_string("ja", "hud.ready"), zh.at("hud.ready"));
  }
  // No table holds it: the key itself.
  EXPECT_EQ(lookup_string("en", "error.no_such_key"), "error.no_such_key");
  EXPECT_EQ(lookup_string("zh-CN", ""), "");
  // t() reads the current locale, which this test does not set. The result is the same under any
  // locale because no table has the key.
  EXPECT_EQ(t("nothing.here"), "nothing.here");
}

TEST(Lookup, BundleIsChineseOverlaidByTheLocale) {
  auto zh = bundle_strings("zh-CN");
  // The count is the number of keys in the zh-CN table, so adding or removing a key means changing
  // it here and for English below.
  EXPECT_EQ(zh.size(), 226u);
  for (const auto& [key, text] : table("zh-CN")) EXPECT_EQ(zh.at(key), text);
  // The overlay replaces texts without adding keys, so the size stays the same. A locale with no
  // table, like "xx" below, gets the zh-CN texts unchanged.
  auto en = bundle_strings("en");
  EXPECT_EQ(en.size(), 226u);
  for (const auto& [key, text] : table("en")) EXPECT_EQ(en.at(key), text);
  // Every entry of the bundle is what a lookup in that locale gives.
  for (const char* locale : {"ja", "de", "xx"})
    for (const auto& [key, text] : bundle_strings(locale)) EXPECT_EQ(text, lookup_string(locale, key)) << key;
}

TEST(Replacement, OnePassLeftToRight) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
    const char* expected;
  };
  // Inserted text is not scanned again: two markers filled with "{hours}{hours}" give four markers
  // and stop there. Names must match exactly, case included, and in "{{hours}}" only the inner
  // marker is replaced, which leaves the outer braces around the 3.
  const Case cases[] = {
      {"Back in about {hours} h", "hours", "3", "Back in about 3 h"},
      {"{hours}{hours} and {hours}", "hours", "x", "xx and x"},
      {"{hours}", "hours", "{hours}", "{hours}"},
      {"{hours} {hours}", "hours", "{hours}{hours}", "{hours}{hours} {hours}{hours}"},
      {"no marker here", "hours", "3", "no marker here"},
      {"{hour} {hours_} {Hours}", "hours", "3", "{hour} {hours_} {Hours}"},
      {"{{hours}}", "hours", "3", "{3}"},
      {"{remaining} / {total}", "remaining", "-3", "-3 / {total}"},
      {"", "hours", "3", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_placeholder(c.text, c.name, c.value), c.expected) << c.text;
}

TEST(UiLocaleMapping, Tags) {
  // The language part must match as a whole, so "english" is not "en". For Chinese a script
  // outranks the region: "zh-Hans-HK" gives zh-CN although "zh-HK" gives zh-TW. "in" is the old
  // code for Indonesian. What has no interface language ends at zh-CN.
  const std::pair<const char*, const char*> cases[] = {
      {"EN", "en"},          {"en", "en"},          {"en-US", "en"},       {"en_GB", "en"},
      {"zh_TW", "zh-TW"},    {"zh-tw", "zh-TW"},    {"zh-Hant-TW", "zh-TW"}, {"zh-HK", "zh-TW"},
      {"zh-MO", "zh-TW"},    {"zh-Hant", "zh-TW"},  {"zh-SG", "zh-CN"},    {"zh", "zh-CN"},
      {"ZH", "zh-CN"},       {"zh-Hans-HK", "zh-CN"}, {"zh-CN", "zh-CN"},  {"in-ID", "id"},
      {"in", "id"},          {"id_ID", "id"},       {"nb-NO", "zh-CN"},    {"", "zh-CN"},
      {"   ", "zh-CN"},      {" \tde_AT \n", "de"}, {"pt-BR", "pt"},       {"PT_pt", "pt"},
      {"ja-JP", "ja"},       {"ko", "ko"},          {"th-TH", "th"},       {"vi-VN", "vi"},
      {"ru-RU", "ru"},       {"it-CH", "it"},       {"fr-CA", "fr"},       {"es-419", "es"},
      {"C", "zh-CN"},        {"POSIX", "zh-CN"},    {"System", "zh-CN"},   {"-en", "zh-CN"},
      {"english", "zh-CN"},
      // White space in the Unicode sense: no-break, ideographic and narrow no-break spaces.
      {"\xC2\xA0ja\xE3\x80\x80", "ja"}, {"\xE2\x80\xAFzh_TW ", "zh-TW"}, {"\xE3\x80\x80", "zh-CN"},
  };
  for (const auto& [tag, expected] : cases) EXPECT_EQ(map_ui_locale(tag), expected) << '"' << tag << '"';
}

class ResolveFromEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the variables that decide the locale, so the settings of the machine running the
    // tests cannot change a result.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) env.unset(name);
  }
  vellamor::test::ScopedEnv env;
};

TEST_F(ResolveFromEnvironment, SystemFollowsTheEnvironment) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* expected;
  };
  // The first variable that is not empty decides, in the order of the columns. From LANGUAGE only
  // the first list entry counts: ":en" is not empty, but its first entry is, so the result is
  // zh-CN and neither "en" nor the German LANG. An encoding or modifier after "." or "@" is
  // dropped.
  const Case cases[] = {
      {"ja:en", nullptr, nullptr, "de_DE.UTF-8", "ja"},
      {nullptr, nullptr, nullptr, "pt_BR.UTF-8", "pt"},
      {nullptr, nullptr, nullptr, "C", "zh-CN"},
      {nullptr, nullptr, nullptr, "POSIX", "zh-CN"},
      {":en", nullptr, nullptr, "de_DE.UTF-8", "zh-CN"},
      {nullptr, nullptr, nullptr, nullptr, "zh-CN"},
      {"", "fr_FR.UTF-8", "de_DE.UTF-8", "it_IT.UTF-8", "fr"},
      {nullptr, "", "de_DE.UTF-8", "it_IT.UTF-8", "de"},
      {nullptr, nullptr, "", "it_IT.UTF-8", "it"},
      {nullptr, nullptr, nullptr, "sr_RS@latin", "zh-CN"},
      {nullptr, nullptr, nullptr, "ko_KR@euro", "ko"},
      {nullptr, nullptr, nullptr, "zh_TW.Big5", "zh-TW"},
      {"zh_HK", nullptr, nullptr, nullptr, "zh-TW"},
      {"\xff\xfe", nullptr, nullptr, "ru_RU.UTF-8", "ru"},  // not UTF-8: as if unset
      {nullptr, "\xc3\x28", nullptr, "vi_VN", "vi"},
  };
  for (const auto& c : cases) {
    // All four are written for each row, nulls included, so nothing carries over: the second row
    // expects "pt" although the first had set LANGUAGE to "ja:en".
    env.put("LANGUAGE", maybe(c.language));
    env.put("LC_ALL", maybe(c.lc_all));
    env.put("LC_MESSAGES", maybe(c.lc_messages));
    env.put("LANG", maybe(c.lang));
    EXPECT_EQ(resolve_ui_locale("system"), c.expected)
        << (c.language ? c.language : "-") << " " << (c.lc_all ? c.lc_all : "-") << " "
        << (c.lc_messages ? c.lc_messages : "-") << " " << (c.lang ? c.lang : "-");
  }
}

TEST_F(ResolveFromEnvironment, OtherSettingsAreTagsWhateverTheEnvironment) {
  // Set to Japanese so that any setting wrongly resolved from the environment would show up as
  // "ja". Only the exact lower-case word "system" may do that; "System" and " system" are unknown
  // tags.
  env.set("LANGUAGE", "ja");
  EXPECT_EQ(resolve_ui_locale("System"), "zh-CN");
  EXPECT_EQ(resolve_ui_locale(" system"), "zh-CN");
  EXPECT_EQ(resolve_ui_locale("de"), "de");
  EXPECT_EQ(resolve_ui_locale("zh_TW"), "zh-TW");
  EXPECT_EQ(resolve_ui_locale(""), "zh-CN");
}

class UiLocaleFromSettings : public ResolveFromEnvironment {
 protected:
  void SetUp() override {
    // The override hides the base version, so it has to be called by name; otherwise the locale
    // variables of the machine would stay set.
    ResolveFromEnvironment::SetUp();
    // Points the settings lookup at the temporary directory, which keeps the user's own settings
    // out of the test. store() writes to the path beneath it.
    env.set("XDG_CONFIG_HOME", tmp.path().string());
  }
  void store(const std::string& text) { vellamor::test::write_bytes(tmp.path() / "Vellamor" / "settings.json", text); }
  vellamor::test::TempDir tmp;
};

TEST_F(UiLocaleFromSettings, InitialLocaleComesFromTheStoredSetting) {
  // Differs from both the stored locales and the zh-CN fallback, so "ja" can only mean that the
  // setting was taken as "system".
  env.set("LANG", "ja_JP.UTF-8");
  EXPECT_EQ(init_ui_locale(), "ja");  // no file: "system"
  store(R"({"ui_locale": "en"})");
  EXPECT_EQ(init_ui_locale(), "en");
  store(R"({"ui_locale": "system"})");
  EXPECT_EQ(init_ui_locale(), "ja");
  store(R"({"ui_locale": "zh-Hant"})");
  EXPECT_EQ(init_ui_locale(), "zh-TW");
  store(R"({"ui_locale": 7})");  // a damaged file counts as the defaults
  EXPECT_EQ(init_ui_locale(), "ja");
}

TEST_F(UiLocaleFromSettings, SavedLocaleTakesEffectWithoutRestart) {
  store(R"({"ui_locale": "en"})");
  // Returns the resolved locale and makes it current for t() and t_with(). Nothing here puts the
  // former locale back, so a test that depends on the current one must set it first.
  ASSERT_EQ(set_ui_locale("en"), "en");
  EXPECT_EQ(ui_locale(), "en");
  EXPECT_EQ(t("tray.quit"), "Quit Vellamor");
  EXPECT_EQ(t_with("hud.out_of_credits_hours", "hours", "3"), "Back in about 3 h · Redeem a code in Settings");
  EXPECT_EQ(t_with("hud.out_of_credits_hours", "hours", "{hours}"),
            "Back in about {hours} h · Redeem a code in Settings");

  // The environment is read once; a later change has no effect on the current locale.
  env.set("LANGUAGE", "ko");
  EXPECT_EQ(ui_locale(), "en");

  ASSERT_EQ(set_ui_locale("de"), "de");
  EXPECT_EQ(ui_locale(), "de");
  // True with or without a German table, since both sides fall back alike; the direct comparison
  // below needs the table.
  EXPECT_EQ(t("tray.quit"), lookup_string("de", "tray.quit"));
  if (load_string_tables().count("de")) {
    EXPECT_EQ(t("tray.quit"), table("de").at("tray.quit"));
  }

  EXPECT_EQ(set_ui_locale("System"), "zh-CN");
  EXPECT_EQ(t("tray.quit"), table("zh-CN").at("tray.quit"));
  // Choosing "system" resolves the environment afresh, so the LANGUAGE value set further up,
  // ignored until now, takes effect.
  EXPECT_EQ(set_ui_locale("system"), "ko");
  EXPECT_EQ(ui_locale(), "ko");
}

}  // namespace
}  // namespace vellamor
