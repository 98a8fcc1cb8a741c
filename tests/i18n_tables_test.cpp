// What the interface text tables say, table by table: the files as stored and embedded, the
// placeholders and markup the code fills, no English left behind, one word per language for
// credits and for the talk key, the blanks that joined texts rely on, and each language's own
// punctuation. The key sets and the lookups themselves are covered by i18n_test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "i18n.h"
#include "platform/json.h"

namespace vellamor {
namespace {

namespace fs = std::filesystem;

const StringTable& english() { return load_string_tables().at("en"); }

// The embedded tables in table order.
std::vector<std::pair<std::string, const StringTable*>> tables() {
  std::vector<std::pair<std::string, const StringTable*>> out;
  const auto& all = load_string_tables();
  for (const auto& lang : UI_LANGUAGES) {
    auto it = all.find(lang.tag);
    if (it != all.end()) out.emplace_back(std::string(lang.tag), &it->second);
  }
  return out;
}

// The translated tables: every embedded table but the English one.
std::vector<std::pair<std::string, const StringTable*>> translations() {
  auto out = tables();
  std::erase_if(out, [](const auto& entry) { return entry.first == "en"; });
  return out;
}

// Each {name} marker, as often as it occurs, sorted.
std::vector<std::string> placeholders(const std::string& text) {
  static const std::regex marker(R"(\{[a-z_]+\})");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), marker); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  std::sort(out.begin(), out.end());
  return out;
}

// The markup tags in order of appearance, attributes included.
std::vector<std::string> markup_tags(const std::string& text) {
  static const std::regex tag("<[^>]*>");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), tag); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

// Code points of a UTF-8 text (the tables are valid UTF-8; a stray byte reads as itself).
std::u32string code_points(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    out.push_back(cp);
    i += 1 + extra;
  }
  return out;
}

bool has_latin_letter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool is_han(char32_t c) { return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF); }
bool is_kana(char32_t c) { return c >= 0x3040 && c <= 0x30FF; }
bool is_hangul(char32_t c) { return (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F); }
bool is_thai(char32_t c) { return c >= 0x0E00 && c <= 0x0E7F; }
bool is_cyrillic(char32_t c) { return c >= 0x0400 && c <= 0x04FF; }

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TableFiles, EachFileIsAnInterfaceLanguageStoredSortedAndEmbeddedAsIs) {
  const char* source = std::getenv("VELLAMOR_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const fs::path dir = fs::path(source) / "resources" / "i18n";
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    const std::string tag = entry.path().stem().string();
    SCOPED_TRACE(tag);
    files.insert(tag);
    EXPECT_TRUE(std::any_of(UI_LANGUAGES.begin(), UI_LANGUAGES.end(), [&](const auto& l) { return l.tag == tag; }))
        << "not an interface language";

    const std::string text = read_file(entry.path());
    auto parsed = json::parse_ordered(text);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_TRUE(parsed->is_object());
    StringTable from_file;
    std::string previous;
    for (const auto& [key, value] : parsed->items()) {
      ASSERT_TRUE(value.is_string()) << key;
      EXPECT_LT(previous, key) << "keys out of order";
      previous = key;
      from_file.emplace(key, value.get<std::string>());
    }
    EXPECT_EQ(text, json::dump_pretty(*parsed) + "\n") << "not in the two-space layout with a final line end";

    auto embedded = load_string_tables().find(tag);
    ASSERT_NE(embedded, load_string_tables().end()) << "the file exists but the program does not carry it";
    EXPECT_TRUE(embedded->second == from_file) << "the program carries another version of the file";
  }
  for (const auto& [tag, table] : load_string_tables()) EXPECT_TRUE(files.count(tag)) << tag << " has no file";
}

TEST(TableContent, PlaceholdersAndMarkupAsInEnglish) {
  for (const auto& [tag, table] : translations()) {
    for (const auto& [key, en_text] : english()) {
      auto it = table->find(key);
      if (it == table->end()) continue;  // a missing key is i18n_test's finding
      const std::string& text = it->second;
      // As often as in English: a doubled marker is filled twice, a lost one shows a blank.
      EXPECT_EQ(placeholders(text), placeholders(en_text)) << tag << " " << key << ": " << text;
      // Same tags in the same order: the pages insert these texts as markup.
      EXPECT_EQ(markup_tags(text), markup_tags(en_text)) << tag << " " << key << ": " << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(en_text.begin(), en_text.end(), '\n'))
          << tag << " " << key;
    }
  }
}

// Texts that a language writes exactly as English does, because its users say it that way.
const std::set<std::pair<std::string, std::string>> kept_as_in_english = {
    {"de", "tray.quota_loading"},  // "Credits" is the German word too
    {"de", "tray.quota_unknown"},
    {"de", "tray.quota_value"},
    {"es", "nav.general"},
    {"id", "signin.email"},
    {"it", "nav.account"},
    {"it", "signin.email"},
    {"vi", "signin.email"},
};

// Tables in a script other than Latin, which every text of theirs uses.
const std::map<std::string, bool (*)(char32_t)> own_script = {
    {"zh-CN", [](char32_t c) { return is_han(c); }},
    {"zh-TW", [](char32_t c) { return is_han(c); }},
    {"ja", [](char32_t c) { return is_han(c) || is_kana(c); }},
    {"ko", [](char32_t c) { return is_hangul(c); }},
    {"th", [](char32_t c) { return is_thai(c); }},
    {"ru", [](char32_t c) { return is_cyrillic(c); }},
};

TEST(TableContent, NoEnglishLeftBehind) {
  for (const auto& [tag, table] : translations()) {
    auto script = own_script.find(tag);
    for (const auto& [key, text] : *table) {
      auto en = english().find(key);
      if (en == english().end() || !has_latin_letter(en->second)) continue;  // "." and "—" are not English
      if (kept_as_in_english.count({tag, key})) continue;
      EXPECT_NE(text, en->second) << tag << " " << key << " is the English text";
      if (script != own_script.end()) {
        auto cps = code_points(text);
        EXPECT_TRUE(std::any_of(cps.begin(), cps.end(), script->second))
            << tag << " " << key << " has no word in the table's script: " << text;
      }
    }
  }
}

// The words each language uses for credits and for the talk key, as they appear (ignoring ASCII
// case) in every text whose English text speaks of them; inflected languages list their forms.
// One word each, so a user who learns it in the tray finds it again on the settings page.
struct Terms {
  std::vector<std::string> credits;
  std::vector<std::string> talk_key;
};
const std::map<std::string, Terms> terms = {
    {"zh-CN", {{"额度"}, {"说话键"}}},
    {"zh-TW", {{"額度"}, {"說話鍵"}}},
    {"en", {{"credit"}, {"talk key"}}},
    {"de", {{"credit"}, {"sprechtaste"}}},
    {"es", {{"crédito"}, {"tecla de dictado"}}},
    {"fr", {{"crédit"}, {"touche de dictée"}}},
    {"id", {{"kredit"}, {"tombol bicara"}}},
    {"it", {{"credit"}, {"tasto di dettatura"}}},
    {"ja", {{"クレジット"}, {"発話キー"}}},
    {"ko", {{"크레딧"}, {"말하기 키"}}},
    {"pt", {{"crédito"}, {"tecla de ditado"}}},
    {"ru", {{"кредит", "Кредит"}, {"лавиша диктовки", "лавишу диктовки", "лавиши диктовки", "лавише диктовки", "лавишей диктовки"}}},
    {"th", {{"เครดิต"}, {"ปุ่มพูด"}}},
    {"vi", {{"lượt dùng"}, {"phím nói"}}},
};
// Rows where a counter stands for the credits word after a number ("/ 100 次").
const std::set<std::pair<std::string, std::string>> credit_counters = {
    {"zh-CN", "account.times"},
    {"zh-TW", "account.times"},
};

bool mentions(const std::string& text, const std::vector<std::string>& forms) {
  const std::string lower = ascii_lower(text);
  return std::any_of(forms.begin(), forms.end(), [&](const std::string& form) { return lower.find(ascii_lower(form)) != std::string::npos; });
}

TEST(TableContent, OneWordForCreditsAndOneForTheTalkKey) {
  std::size_t credit_rows = 0, talk_key_rows = 0;
  for (const auto& [key, en_text] : english()) {
    credit_rows += mentions(en_text, {"credit"});
    talk_key_rows += mentions(en_text, {"talk key"});
  }
  // Enough rows that the check means something.
  EXPECT_GE(credit_rows, 15u);
  EXPECT_GE(talk_key_rows, 12u);

  for (const auto& [tag, table] : tables()) {
    auto listed = terms.find(tag);
    if (listed == terms.end()) {
      ADD_FAILURE() << tag << ": list its words for credits and for the talk key in `terms`";
      continue;
    }
    for (const auto& [key, text] : *table) {
      auto en = english().find(key);
      if (en == english().end()) continue;
      if (mentions(en->second, {"credit"}) && !credit_counters.count({tag, key})) {
        EXPECT_TRUE(mentions(text, listed->second.credits))
            << tag << " " << key << " lacks \"" << listed->second.credits.front() << "\": " << text;
      }
      if (mentions(en->second, {"talk key"})) {
        EXPECT_TRUE(mentions(text, listed->second.talk_key))
            << tag << " " << key << " lacks \"" << listed->second.talk_key.front() << "\": " << text;
      }
    }
  }
}

// Texts shown joined to other text: which side may carry the joining blank, and whether it must.
struct Joint {
  bool may_lead;
  bool may_trail;
  bool must_lead;
};
const std::map<std::string, Joint> joined = {
    {"account.free_credits", {false, true, false}},     // + date and time + resets_at
    {"account.resets_at", {true, false, false}},
    {"account.quota_unreadable", {false, true, false}},  // + the failure text
    {"general.exported_to", {false, true, false}},       // + the file path
    {"account.times", {true, false, true}},              // "/ 100" + times
    {"general.hotkey_channel", {true, false, true}},     // "Vellamor · linux" + channel
    {"history.not_written", {true, false, true}},        // the entry's time + mark
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

TEST(TableContent, BlanksOnlyWhereTextsAreJoined) {
  for (const auto& [tag, table] : tables()) {
    for (const auto& [key, text] : *table) {
      if (text.empty()) continue;  // i18n_test's finding
      auto joint = joined.count(key) ? joined.at(key) : Joint{false, false, false};
      if (!joint.may_lead) {
        EXPECT_FALSE(is_blank(text.front())) << tag << " " << key << " starts with a blank";
      }
      if (!joint.may_trail) {
        EXPECT_FALSE(is_blank(text.back())) << tag << " " << key << " ends with a blank";
      }
      if (joint.must_lead) {
        EXPECT_TRUE(text.size() > 1 && text[0] == ' ' && !is_blank(text[1]))
            << tag << " " << key << " must start with one blank: \"" << text << "\"";
      }
      if (!key.starts_with("tray.quota_")) {
        EXPECT_EQ(text.find("  "), std::string::npos) << tag << " " << key << " has two blanks in a row";
      }
      EXPECT_EQ(text.find_first_of("\t\r"), std::string::npos) << tag << " " << key;
      EXPECT_EQ(text.find(" \n"), std::string::npos) << tag << " " << key;
      EXPECT_EQ(text.find("\n "), std::string::npos) << tag << " " << key;
    }
  }
}

TEST(TableContent, TrayQuotaRowsPutTwoBlanksAfterTheCreditsWord) {
  // Each row and what follows the two blanks (empty: the language's own word).
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"tray.quota_loading", "…"},
      {"tray.quota_unknown", "—"},
      {"tray.quota_value", "{remaining} / {total}"},
      {"tray.quota_unlimited", ""},  // may agree with the credits word ("Créditos  Ilimitados")
  };
  for (const auto& [tag, table] : tables()) {
    SCOPED_TRACE(tag);
    std::set<std::string> words;
    for (const auto& [key, rest] : rows) {
      auto it = table->find(key);
      ASSERT_NE(it, table->end()) << key;
      const std::string& text = it->second;
      auto gap = text.find("  ");
      ASSERT_NE(gap, std::string::npos) << key << ": " << text;
      ASSERT_GT(gap, 0u) << key;
      ASSERT_LT(gap + 2, text.size()) << key;
      EXPECT_NE(text[gap + 2], ' ') << key << " has more than two blanks";
      words.insert(text.substr(0, gap));
      if (!rest.empty()) {
        EXPECT_EQ(text.substr(gap + 2), rest) << key;
      }
    }
    EXPECT_EQ(words.size(), 1u) << "the four rows name credits differently";
  }
}

// Characters that only one of the two Chinese scripts uses, in pairs (simplified, traditional).
const std::vector<std::pair<std::string, std::string>> chinese_pairs = {
    {"这", "這"}, {"们", "們"}, {"设", "設"}, {"说", "說"}, {"键", "鍵"}, {"额", "額"}, {"录", "錄"},
    {"语", "語"}, {"应", "應"}, {"开", "開"}, {"关", "關"}, {"时", "時"}, {"务", "務"}, {"网", "網"},
    {"页", "頁"}, {"请", "請"}, {"认", "認"}, {"证", "證"}, {"码", "碼"}, {"发", "發"}, {"错", "錯"},
    {"误", "誤"}, {"无", "無"}, {"为", "為"}, {"过", "過"}, {"听", "聽"}, {"写", "寫"}, {"权", "權"},
    {"读", "讀"}, {"输", "輸"}, {"选", "選"}, {"资", "資"}, {"载", "載"}, {"导", "導"}, {"删", "刪"},
    {"账", "帳"}, {"号", "號"}, {"话", "話"}, {"简", "簡"}, {"体", "體"},
};

TEST(TableContent, EachLanguageUsesItsOwnPunctuation) {
  const auto all = tables();
  auto find = [&](const std::string& tag) -> const StringTable* {
    for (const auto& [t, table] : all)
      if (t == tag) return table;
    return nullptr;
  };
  for (const auto& [tag, table] : all)
    for (const auto& [key, text] : *table) {
      // A real ellipsis, as in English.
      EXPECT_EQ(text.find("..."), std::string::npos) << tag << " " << key;
    }

  // Chinese and Japanese: full-width commas, stops, brackets, question marks and colons.
  for (const std::string tag : {"zh-CN", "zh-TW", "ja"}) {
    const StringTable* table = find(tag);
    if (!table) continue;
    for (const auto& [key, text] : *table) {
      std::string prose = std::regex_replace(text, std::regex("<[^>]*>|https://\\S+|\\{[a-z_]+\\}"), "");
      auto cps = code_points(prose);
      for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t c = cps[i];
        bool after_cjk = i > 0 && (is_han(cps[i - 1]) || is_kana(cps[i - 1]));
        EXPECT_FALSE(c == ',' || c == ';' || c == '!' || c == '?' || c == '(' || c == ')' || c == '"')
            << tag << " " << key << " uses a half-width mark: " << text;
        EXPECT_FALSE((c == '.' || c == ':') && after_cjk) << tag << " " << key << " uses a half-width stop: " << text;
      }
    }
  }
  // Taiwan and Japan quote with corner brackets.
  for (const std::string tag : {"zh-TW", "ja"}) {
    const StringTable* table = find(tag);
    if (!table) continue;
    for (const auto& [key, text] : *table)
      for (const char* mark : {"“", "”", "‘", "’"})
        EXPECT_EQ(text.find(mark), std::string::npos) << tag << " " << key << ": " << text;
  }
  // Each Chinese table in its own script.
  const StringTable* simplified_table = find("zh-CN");
  const StringTable* traditional_table = find("zh-TW");
  for (const auto& [simplified, traditional] : chinese_pairs) {
    for (const auto& [key, text] : simplified_table ? *simplified_table : StringTable{}) {
      EXPECT_EQ(text.find(traditional), std::string::npos) << "zh-CN " << key << ": " << text;
    }
    for (const auto& [key, text] : traditional_table ? *traditional_table : StringTable{}) {
      EXPECT_EQ(text.find(simplified), std::string::npos) << "zh-TW " << key << ": " << text;
    }
  }
  // Thai ends a sentence with a space or nothing, never a full stop.
  const StringTable* thai = find("th");
  for (const auto& [key, text] : thai ? *thai : StringTable{}) {
    EXPECT_FALSE(text.ends_with(".")) << "th " << key << ": " << text;
    EXPECT_EQ(text.find(". "), std::string::npos) << "th " << key << ": " << text;
  }
}

}  // namespace
}  // namespace vellamor
