// Language documents, menu rows and the choice of the output language.

#include "languages.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "i18n.h"
#include "launcher_path.h"
#include "scoped_env.h"
#include "settings.h"

using namespace vellamor;
using vellamor::test::read_bytes;
using vellamor::test::ScopedEnv;
using vellamor::test::TempDir;
using vellamor::test::write_bytes;
namespace fs = std::filesystem;

namespace {

// Cuts text at spaces, commas and newlines. A word is pushed only when it is not empty, so the ",
// " between tags gives one cut and no empty element. Order and repeats are kept, which the vector
// comparisons below rely on.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '\n') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  // The last word has no separator after it, so the loop alone would lose it: "fo pa-Arab" would
  // give only "fo".
  if (!word.empty()) out.push_back(word);
  return out;
}

// The 109 tags in catalogue order, with fo-FO and pa-Arab still among them. CatalogueFile compares
// them in order with the JSON file, and the other expectations are derived from them, so a new
// variant goes here first and then changes the counts 107 and 112.
const std::vector<std::string> catalogue_variants = split(
    "af-ZA, am-ET, ar-AE, ar-EG, ar-MA, ar-SA, as-IN, ba-RU, be-BY, bg-BG, bn-BD, bo-CN, br-FR, bs-BA, ca-ES, cs-CZ, "
    "da-DK, de-AT, de-DE, el-GR, en-AU, en-GB, en-SG, en-US, es-ES, es-MX, es-US, et-EE, eu-ES, fa-AF, fa-IR, fi-FI, "
    "fil-PH, fo-FO, fr-CA, fr-FR, gl-ES, gu-IN, ha-NG, haw-US, he-IL, hi-IN, hr-HR, ht-HT, hu-HU, hy-AM, id-ID, is-IS, "
    "it-IT, ja-JP, jv-ID, kk-KZ, km-KH, kn-IN, ko-KR, lb-LU, ln-CD, lo-LA, lt-LT, lv-LV, mg-MG, mk-MK, ml-IN, mn-MN, "
    "mr-IN, ms-Arab, ms-MY, mt-MT, my-MM, nb-NO, ne-NP, nl-NL, oc-FR, pa-Arab, pa-IN, pl-PL, pt-BR, pt-PT, ro-RO, "
    "ru-RU, sa-IN, sd-Deva, sd-PK, si-LK, sk-SK, sl-SI, sn-ZW, so-SO, sq-AL, sr-Cyrl, sr-Latn, sr-RS, su-ID, sv-SE, "
    "sw-KE, sw-TZ, ta-IN, te-IN, tg-TJ, th-TH, tr-TR, uk-UA, ur-PK, vi-VN, yo-NG, yue-HK, zh-CN, zh-HK, zh-TW");
// Catalogue variants for which the page document has no entry. All but pa-Arab are still menu
// rows, so eight rows have no entry.
const std::vector<std::string> variants_without_entry =
    split("ar-EG ar-MA fa-AF ms-Arab pa-Arab sd-Deva sr-Cyrl sr-Latn sw-TZ");
// Entries whose translation flag must be false. Of these thirteen only fo-FO is in the catalogue,
// so the expected entries number 109 - 9 + 12 = 112.
const std::set<std::string> translation_false = {"az-AZ", "fo-FO", "ka-GE", "ga-IE", "la-VA", "mi-NZ", "nn-NO",
                                                 "ps-AF", "tk-TM", "tt-RU", "uz-UZ", "cy-GB", "yi-001"};

// The catalogue less its two unserved variants, 109 - 2 = 107, in unchanged order. The page
// document must match that order; the menu is compared with it as a set, since its rows are sorted
// by label.
std::vector<std::string> offered_targets() {
  std::vector<std::string> out;
  for (const auto& v : catalogue_variants)
    if (v != "fo-FO" && v != "pa-Arab") out.push_back(v);
  return out;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a byte of a UTF-8 label may
  // be negative as a plain char, hence the cast.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The expected tags are built from the lists above and not from the document, so an entry that is
// lost, added or moved out of its group shows up here.
TEST(LanguageDocuments, PageDocumentShape) {
  auto doc = language_documents();
  EXPECT_EQ(doc["schema_version"], "language-presentation.v1");
  ASSERT_TRUE(doc["note"].is_string());
  EXPECT_FALSE(doc["note"].get<std::string>().empty());
  EXPECT_EQ(doc["frequent"].get<std::vector<std::string>>(),
            split("zh-CN zh-TW zh-HK en-US en-GB en-AU en-SG ms-MY id-ID ja-JP ko-KR"));

  // The served variants in catalogue order: everything but fo-FO and pa-Arab.
  EXPECT_EQ(doc["translation_target_variants"].get<std::vector<std::string>>(), offered_targets());
  EXPECT_EQ(doc["translation_target_variants"].size(), 107u);

  const auto& entries = doc["entries"];
  ASSERT_EQ(entries.size(), 112u);
  std::set<std::string> expected_tags;
  for (const auto& v : catalogue_variants)
    if (std::find(variants_without_entry.begin(), variants_without_entry.end(), v) == variants_without_entry.end())
      expected_tags.insert(v);
  expected_tags.insert(translation_false.begin(), translation_false.end());
  ASSERT_EQ(expected_tags.size(), 112u);

  std::set<std::string> tags, names;
  // Starts at the lowest letter allowed, so the first entry may have any initial; from then on a
  // letter may repeat but not go back.
  std::string last_index = "A";
  for (const auto& e : entries) {
    std::vector<std::string> keys;
    for (const auto& item : e.items()) keys.push_back(item.key());
    // The comparison covers the order of the keys too. That order is not alphabetical, so the
    // document has to keep its keys as they were inserted.
    EXPECT_EQ(keys, split("tag base name_zh badge index badge_image dictation translation"));
    const std::string tag = e["tag"];
    SCOPED_TRACE(tag);
    tags.insert(tag);
    names.insert(e["name_zh"].get<std::string>());
    // The base is the part before the hyphen, so yue-HK gives "yue" and yi-001 gives "yi". Two
    // tags differ: fil-PH is filed under "tl" and nb-NO under "no".
    const std::string base = e["base"];
    if (tag == "fil-PH")
      EXPECT_EQ(base, "tl");
    else if (tag == "nb-NO")
      EXPECT_EQ(base, "no");
    else
      EXPECT_EQ(base, tag.substr(0, tag.find('-')));
    EXPECT_FALSE(e["name_zh"].get<std::string>().empty());
    EXPECT_FALSE(e["badge"].get<std::string>().empty());
    // Entries are grouped by initial, the groups in alphabetical order.
    const std::string index = e["index"];
    ASSERT_EQ(index.size(), 1u);
    EXPECT_TRUE(index[0] >= 'A' && index[0] <= 'Z');
    EXPECT_GE(index, last_index);
    last_index = index;
    if (tag == "zh-TW")
      EXPECT_EQ(e["badge_image"], "flag_zh_tw");
    else
      EXPECT_TRUE(e["badge_image"].is_null());
    EXPECT_EQ(e["dictation"].get<bool>(), tag != "ga-IE");
    EXPECT_EQ(e["translation"].get<bool>(), !translation_false.count(tag));
  }
  // A set hides repeats, but there are 112 entries and 112 expected tags, so equal sets also prove
  // that no tag occurs twice.
  EXPECT_EQ(tags, expected_tags);
  EXPECT_EQ(names.size(), 112u) << "two entries share a Chinese name";
}

TEST(LanguageDocuments, ChineseNamesMatchTheChineseMenu) {
  // The settings page and the menus name an offered language the same way in Chinese.
  auto doc = language_documents();
  auto rows = language_menu_labels("zh-CN", {}, "source");
  // Counts the pairs that were really compared. Without it the test would pass if no tag matched.
  // Eight rows without an entry and thirteen entries without a row are skipped by the join.
  int compared = 0;
  for (const auto& e : doc["entries"])
    for (const auto& r : rows)
      if (r.tag == e["tag"]) {
        EXPECT_EQ(r.label, e["name_zh"]) << r.tag;
        ++compared;
      }
  EXPECT_EQ(compared, 99);  // the 100 variants with an entry, less fo-FO
}

TEST(LanguageDocuments, CatalogueFile) {
  // The catalogue is read straight from the source tree, so the variable must be set for this
  // test. The assertion comes first because a path cannot be built from a null pointer.
  const char* src = std::getenv("VELLAMOR_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  auto doc = json::parse_ordered(read_bytes(fs::path(src) / "resources/languages/catalog.json"));
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ((*doc)["schema_version"], "language-catalog.v1");
  EXPECT_EQ((*doc)["provenance"].size(), 3u);
  EXPECT_EQ((*doc)["dictation"].size(), 100u);
  EXPECT_EQ((*doc)["translation_targets"].size(), 89u);
  EXPECT_EQ((*doc)["translation_sources_verified"].size(), 39u);
  EXPECT_EQ((*doc)["aliases"].size(), 9u);
  EXPECT_EQ((*doc)["aliases"]["zh-Hant"], "zh-TW");
  EXPECT_EQ((*doc)["aliases"]["jw"], "jv");
  // The raw catalogue still lists the two unserved variants; they are taken out later, which is
  // why this compares with all 109 tags and not with offered_targets().
  EXPECT_EQ((*doc)["translation_target_variants"].get<std::vector<std::string>>(), catalogue_variants);
  // A bare code and a full tag stand side by side: fo has the single variant fo-FO, while pa-IN
  // stays offered next to pa-Arab.
  EXPECT_EQ((*doc)["translation_unserved"].get<std::vector<std::string>>(), split("fo pa-Arab"));
}

TEST(LanguageMenu, EveryInterfaceLanguageLabelsEveryTarget) {
  const auto targets = offered_targets();
  const std::set<std::string> target_set(targets.begin(), targets.end());
  std::vector<std::string> english_labels;
  for (const auto& lang : UI_LANGUAGES) {
    SCOPED_TRACE(std::string(lang.tag));
    auto rows = language_menu_labels(lang.tag, {}, "source");
    ASSERT_EQ(rows.size(), 107u);
    std::set<std::string> tags, labels;
    for (const auto& r : rows) {
      tags.insert(r.tag);
      labels.insert(r.label);
      EXPECT_FALSE(r.label.empty());
      EXPECT_FALSE(r.checked);
    }
    // Together with the row count of 107 this shows that each target has exactly one row, whatever
    // the interface language.
    EXPECT_EQ(tags, target_set);
    EXPECT_EQ(labels.size(), 107u) << "two rows share a label";
    if (lang.tag == "en")
      for (const auto& r : rows) english_labels.push_back(r.label);
    if (lang.tag != "en") {
      // Labels are written in the interface language, not copied from English.
      auto en = language_menu_labels("en", {}, "source");
      // Some names are legitimately spelled as in English, so equal labels are counted rather than
      // forbidden. At most 59 of the 107 may match, which leaves at least 48 that differ.
      int same = 0;
      for (const auto& r : rows)
        for (const auto& e : en)
          if (e.tag == r.tag && e.label == r.label) ++same;
      EXPECT_LT(same, 60);
    }
  }
  ASSERT_EQ(english_labels.size(), 107u);
  // Both sides are lowered before comparing, so the order ignores case. Only the English labels
  // are checked for order.
  EXPECT_TRUE(std::is_sorted(english_labels.begin(), english_labels.end(),
                             [](const std::string& a, const std::string& b) { return lower(a) < lower(b); }));
  auto zh = language_menu_labels("zh-CN", {}, "source");
  // An interface language that is not known gets the same rows as zh-CN, not the English ones.
  EXPECT_EQ(language_menu_labels("xx", {}, "source"), zh);
}

TEST(LanguageMenu, RecentLanguagesFirstThenLabelOrder) {
  auto plain = language_menu_labels("en", {}, "source");
  // The recent tags are given out of label order to show that their own order is kept. The current
  // language is the second of them: it is checked where it stands and does not move to the top.
  auto rows = language_menu_labels("en", {"ja-JP", "en-US", "de-DE"}, "en-US");
  ASSERT_EQ(rows.size(), 107u);
  EXPECT_EQ(rows[0].tag, "ja-JP");
  EXPECT_EQ(rows[1].tag, "en-US");
  EXPECT_EQ(rows[2].tag, "de-DE");
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].checked, i == 1) << rows[i].tag;
  // The others keep the label order.
  std::vector<std::string> rest, expected_rest;
  for (std::size_t i = 3; i < rows.size(); ++i) rest.push_back(rows[i].tag);
  for (const auto& r : plain)
    if (r.tag != "ja-JP" && r.tag != "en-US" && r.tag != "de-DE") expected_rest.push_back(r.tag);
  EXPECT_EQ(rest, expected_rest);
}

TEST(LanguageMenu, RecentListWithUnknownAndRepeatedLanguages) {
  // Not offered, the same tag twice, a bare code that resolves to a row already taken.
  auto rows = language_menu_labels("en", {"fo-FO", "xx-YY", "ko-KR", "ko-KR", "ko", "", "pa-Arab", "pa"}, "fo-FO");
  ASSERT_EQ(rows.size(), 107u);
  std::set<std::string> tags;
  for (const auto& r : rows) {
    tags.insert(r.tag);
    EXPECT_FALSE(r.checked);
  }
  EXPECT_EQ(tags.size(), 107u);
  EXPECT_EQ(rows[0].tag, "ko-KR");
  EXPECT_EQ(rows[1].tag, "pa-IN");  // "pa" resolves to the only Punjabi row
}

TEST(LanguageMenu, BareCodeResolvesToTheFirstRowOfThatLanguage) {
  for (const auto& lang : UI_LANGUAGES) {
    auto rows = language_menu_labels(lang.tag, {}, "en");
    // Rows follow the labels of the interface language, so which English variant comes first can
    // differ between languages. It is therefore read from the rows and not written down here.
    std::string first_english;
    for (const auto& r : rows)
      if (r.tag.rfind("en-", 0) == 0) {
        first_english = r.tag;
        break;
      }
    // Counting the checks catches both a bare code that checks every English row and one that
    // checks none.
    int checked = 0;
    for (const auto& r : rows)
      if (r.checked) {
        ++checked;
        EXPECT_EQ(r.tag, first_english) << lang.tag;
      }
    EXPECT_EQ(checked, 1) << lang.tag;
  }
  // Exact tags win over the bare-code rule, and the check follows the row when it moves up.
  auto rows = language_menu_labels("en", {"en-GB"}, "en-GB");
  EXPECT_EQ(rows[0].tag, "en-GB");
  EXPECT_TRUE(rows[0].checked);
  // Here the bare code is both the recent item and the current language, and both must resolve to
  // the same row. Only the prefix is tested, because the variant depends on the label order.
  rows = language_menu_labels("en", {"en"}, "en");
  EXPECT_EQ(rows[0].tag.substr(0, 3), "en-");
  EXPECT_TRUE(rows[0].checked);
}

// Gives each test a home, configuration and state directory inside its own temporary directory, so
// that the settings written here never land in the user's own.
class OutputLanguage : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", (tmp.path() / "home").string());
    env.set("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
    env.set("XDG_STATE_HOME", (tmp.path() / "state").string());
  }
  fs::path settings_file() const { return tmp.path() / "cfg/Vellamor/settings.json"; }
  // Writes a known starting state through write_settings, not through the function under test. The
  // hotkey is a marker that shows whether the other fields survive a change of language. A failed
  // assertion in here leaves only this helper, not the calling test.
  void store(std::string target, std::vector<std::string> recent) {
    Settings s = default_settings();
    s.target_language = std::move(target);
    s.recent_languages = std::move(recent);
    s.hotkey = "Ctrl+Shift+KeyD";
    ASSERT_TRUE(write_settings(s));
  }
  TempDir tmp;
  ScopedEnv env;
};

TEST_F(OutputLanguage, ChoosingMovesTheTagToTheFrontOfTheRecentList) {
  struct Case {
    std::vector<std::string> recent;
    std::string tag;
    std::vector<std::string> expected;
  };
  // The list holds at most five tags. A new ko-KR pushes it-IT off a full list, while choosing
  // it-IT, already in it, drops nothing. In the last case both ar-EG go, one returns to the front,
  // and the six that result lose "z". The older tags are not checked against the menu, so "x" and
  // "y" stay.
  const Case cases[] = {
      {{"en-US", "de-DE", "ja-JP"}, "de-DE", {"de-DE", "en-US", "ja-JP"}},
      {{"en-US", "de-DE", "ja-JP", "fr-FR", "it-IT"}, "ko-KR", {"ko-KR", "en-US", "de-DE", "ja-JP", "fr-FR"}},
      {{"en-US", "de-DE", "ja-JP", "fr-FR", "it-IT"}, "it-IT", {"it-IT", "en-US", "de-DE", "ja-JP", "fr-FR"}},
      {{}, "sr-Latn", {"sr-Latn"}},
      // Duplicates from an older file go with the chosen tag.
      {{"ar-EG", "en-US", "ar-EG", "de", "x", "y", "z"}, "ar-EG", {"ar-EG", "en-US", "de", "x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    store("source", c.recent);
    ASSERT_TRUE(store_output_language(c.tag));
    Settings s = load_settings();
    EXPECT_EQ(s.target_language, c.tag);
    EXPECT_EQ(s.recent_languages, c.expected);
    EXPECT_EQ(s.hotkey, "Ctrl+Shift+KeyD");  // other fields survive
  }
}

TEST_F(OutputLanguage, SourceLeavesTheRecentListAlone) {
  // "source" is a valid choice but no language, so it becomes the target without entering the
  // list.
  store("de-DE", {"de-DE", "en-US"});
  ASSERT_TRUE(store_output_language("source"));
  Settings s = load_settings();
  EXPECT_EQ(s.target_language, "source");
  EXPECT_EQ(s.recent_languages, (std::vector<std::string>{"de-DE", "en-US"}));
}

TEST_F(OutputLanguage, RefusedTagsLeaveTheSettingsUntouched) {
  store("ja-JP", {"ja-JP"});
  const std::string before = read_bytes(settings_file());
  // A tag must equal an offered one byte for byte: bare codes, other letter case and surrounding
  // spaces are refused, although the menu does resolve a bare code. yi-001 and ga-IE have entries
  // in the page document but are no translation targets.
  for (const char* tag : {"fo-FO", "pa-Arab", "de", "DE-de", "de-de", "", "Source", "xx-YY", "yi-001", "ga-IE",
                          " en-US", "en-US "}) {
    auto r = store_output_language(tag);
    ASSERT_FALSE(r) << tag;
    EXPECT_EQ(r.error(), t("language.unavailable")) << tag;
    // Comparing the bytes of the file also catches a rewrite that changes only its layout or a
    // field that this test does not look at.
    EXPECT_EQ(read_bytes(settings_file()), before) << tag;
  }
  // Without a settings file none is created.
  fs::remove(settings_file());
  EXPECT_FALSE(store_output_language("fo-FO"));
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(OutputLanguage, WriteFailureIsReturnedUntranslated) {
  // The configuration directory's place is taken by a file.
  write_bytes(tmp.path() / "cfg", "not a directory");
  auto r = store_output_language("en-GB");
  ASSERT_FALSE(r);
  // Only the start of the message is compared; what follows it is left open.
  EXPECT_EQ(r.error().rfind("create config dir: ", 0), 0u) << r.error();

  // With both variables gone there is no place to derive the directory from, so the failure comes
  // before the file at cfg matters.
  env.unset("XDG_CONFIG_HOME");
  env.unset("HOME");
  r = store_output_language("en-GB");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot locate a config directory");
}

TEST_F(OutputLanguage, StoredChoiceRetitlesTheTrayAndTellsTheSettingsPage) {
  // The shell is not needed to see what is asked of it: the handle is only passed through.
  alignas(std::max_align_t) unsigned char no_shell[1] = {};
  auto& app = *reinterpret_cast<shell::App*>(no_shell);
  std::vector<std::string> calls;
  set_output_language_notices({
      [&](shell::App& a) {
        EXPECT_EQ(&a, &app);
        // The tray rebuilds its rows from the settings, so they must be written by now.
        calls.push_back("retitle " + load_settings().target_language);
      },
      [&](shell::App& a, const std::string& script) {
        EXPECT_EQ(&a, &app);
        calls.push_back("eval " + script);
      },
  });

  store("source", {});
  ASSERT_TRUE(set_output_language(app, "ja-JP"));
  // Exactly two calls, in this order. The first one read "ja-JP" back from the file, where store()
  // had put "source", which proves that the write came before the notices.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "retitle ja-JP", "eval window.dispatchEvent(new Event('output-language-changed'))"}));

  // A refused tag and a failed write tell nobody.
  calls.clear();
  EXPECT_FALSE(set_output_language(app, "fo-FO"));
  // A regular file stands where the configuration directory should be, so the offered tag de-DE
  // passes the check and fails only at the write.
  write_bytes(tmp.path() / "blocked", "x");
  env.set("XDG_CONFIG_HOME", (tmp.path() / "blocked").string());
  EXPECT_FALSE(set_output_language(app, "de-DE"));
  EXPECT_TRUE(calls.empty());

  // The callbacks hold references to calls and app, which end with this test, so they are taken
  // out before it returns.
  set_output_language_notices({});
}

// A settings.json that the program cannot use is kept beside, never replaced by the defaults.
class DamagedSettings : public OutputLanguage {
 protected:
  void SetUp() override {
    OutputLanguage::SetUp();
    override_current_exe_for_tests(fs::path("/usr/bin/vellamor"));  // the log goes to the state dir
  }
  // The override is not tied to the fixture's lifetime, so it is undone here; otherwise later
  // tests in the process would still see the installed path.
  void TearDown() override { override_current_exe_for_tests(std::nullopt); }
  fs::path dir() const { return settings_file().parent_path(); }
  // The kept copies, by name.
  std::vector<fs::path> kept() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir()))
      if (e.path().filename().string().starts_with("settings.json.damaged-")) out.push_back(e.path());
    // A directory is listed in no particular order; sorting lets the tests address the copies by
    // index.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string log_text() const { return read_bytes(tmp.path() / "state/Vellamor/vellamor.log"); }
};

// A hand edit that left one trailing comma, and one with junk after a NUL byte.
const std::string hand_edited = "{\n  \"hotkey\": \"Ctrl+Shift+KeyD\",\n  \"target_language\": \"ja-JP\",\n}";
// The NUL is appended as a char because a string built from a literal would end at it. The text
// before it is valid JSON, so a parser that stopped at the NUL would take this file for a good
// one.
const std::string after_nul = std::string("{\"hotkey\": \"Alt+KeyQ\"}") + '\0' + "junk";

TEST_F(DamagedSettings, ChoosingALanguageKeepsTheDamagedFileAndWritesTheChoice) {
  write_bytes(settings_file(), hand_edited);
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(store_output_language("de-DE"));
  auto copies = kept();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_bytes(copies[0]), hand_edited);
  // Named for the second it was kept in.
  const std::string name = copies[0].filename().string();
  // std::stoll stops at the first character that is not a digit, so a suffix after the seconds
  // would do no harm. The earlier time is rounded down to seconds as well, so a copy made within
  // the same second passes.
  const long long secs = std::stoll(name.substr(std::string("settings.json.damaged-").size()));
  EXPECT_GE(secs, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_NE(log_text().find("settings.json did not parse; kept as " + name + "\n"), std::string::npos) << log_text();
  auto now = load_settings_checked();
  EXPECT_EQ(now.status, SettingsFile::Parsed);
  EXPECT_EQ(now.settings.target_language, "de-DE");

  // A second damaged file a moment later does not replace the first copy.
  write_bytes(settings_file(), after_nul);
  ASSERT_TRUE(store_output_language("it-IT"));
  copies = kept();
  ASSERT_EQ(copies.size(), 2u);
  // The copies are joined in name order, so the later one must also sort after the first, even
  // when both were kept within one second.
  EXPECT_EQ(read_bytes(copies[0]) + read_bytes(copies[1]), hand_edited + after_nul);
  EXPECT_EQ(load_settings().target_language, "it-IT");
  // The list starts again from the defaults: de-DE, chosen a moment ago, was in the file that the
  // damaged text replaced.
  EXPECT_EQ(load_settings().recent_languages, std::vector<std::string>{"it-IT"});

  // A good file is simply rewritten: nothing more is kept.
  ASSERT_TRUE(store_output_language("ja-JP"));
  EXPECT_EQ(kept().size(), 2u);
}

TEST_F(DamagedSettings, AFileTheProgramCannotReadIsKeptAndTheNewOneIsReadable) {
  write_bytes(settings_file(), hand_edited);
  fs::permissions(settings_file(), fs::perms::none);
  // Starts as a failure, so that in the root branch only a child that exits with 0 turns it into a
  // success. The child's own error text does not cross the process boundary.
  Result<void> stored = fail("not run");
  if (::geteuid() != 0) {
    stored = store_output_language("de-DE");
  } else {
    // Root reads any file: the choice is made by a user who cannot.
    for (const auto& d : {tmp.path(), tmp.path() / "cfg", dir(), tmp.path() / "state", tmp.path() / "state/Vellamor"}) {
      // The child gives up root's rights and must still pass through these directories and create
      // files in them, so they are opened to everyone before the fork.
      fs::create_directories(d);
      fs::permissions(d, fs::perms::all);
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group is changed first, since after setuid the process may no longer change it. This
      // happens in a child because the change cannot be taken back. Its exit codes are 0 for
      // stored, 1 for refused and 2 for a failed change of user; _exit keeps it from running the
      // test program's exit handlers.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(store_output_language("de-DE") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "cannot become an unprivileged user";
    if (WEXITSTATUS(status) == 0) stored = {};
  }
  ASSERT_TRUE(stored) << stored.error();
  auto copies = kept();
  ASSERT_EQ(copies.size(), 1u);
  // The kept file still has no permission bits, as before, although its content could not be read
  // by the process that put it aside.
  EXPECT_EQ(fs::status(copies[0]).permissions() & fs::perms::all, fs::perms::none);
  fs::permissions(copies[0], fs::perms::owner_read);
  EXPECT_EQ(read_bytes(copies[0]), hand_edited);
  EXPECT_NE(log_text().find("settings.json did not parse; kept as " + copies[0].filename().string()),
            std::string::npos);
  // The new file must not take over the empty mode of the old one, or the next start could not
  // read it. Bits for group and others are left open.
  const auto mode = fs::status(settings_file()).permissions();
  EXPECT_EQ(mode & (fs::perms::owner_read | fs::perms::owner_write), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_settings().target_language, "de-DE");
}

TEST(OutputLanguageOffer, EveryMenuRowCanBeChosen) {
  // Ties the menu to the check on storing: a row that could be clicked but was then refused would
  // show up here. "source" is accepted too, though it is not one of the rows.
  for (const auto& r : language_menu_labels("en", {}, "source")) EXPECT_TRUE(output_language_offered(r.tag)) << r.tag;
  EXPECT_TRUE(output_language_offered("source"));
  EXPECT_FALSE(output_language_offered("fo-FO"));
  EXPECT_FALSE(output_language_offered("pa-Arab"));
}

}  // namespace
