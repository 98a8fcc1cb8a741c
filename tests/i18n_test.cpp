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

// Every message key, by area.
const std::vector<std::string> all_keys = {
    "account.bonus_expiring", "account.daily_restores", "account.free_credits", "account.quota_shared",
    "account.quota_unreadable", "account.resets_at", "account.signed_in_no_email", "account.signed_out",
    "account.signin_sub", "account.signout", "account.signout_btn", "account.signout_sub", "account.times",
    "account.unlimited", "account.upgrade", "account.upgrade_mobile_only", "account.upgrade_sub",
    "account.view_plans",
    "dictation.commit_ime", "dictation.commit_ime_sub", "dictation.lede", "dictation.output_language",
    "dictation.output_language_sub", "dictation.source",
    "error.accessibility", "error.admin_rights", "error.bad_request", "error.cannot_write_here",
    "error.correct_email", "error.create_new_request", "error.credential_store", "error.elevated_window",
    "error.fix_client_context", "error.fix_request", "error.generic", "error.hotkey_taken", "error.hotkey_unparsable",
    "error.input_reconnecting", "error.limit_unknown", "error.local_storage", "error.mic_access_off",
    "error.mic_consent_pending", "error.mic_unavailable", "error.needs_accessibility", "error.needs_input_permission",
    "error.network", "error.no_audio", "error.no_browser", "error.not_authorized", "error.not_signed_in",
    "error.quota_exhausted", "error.reauthenticate", "error.recognize_failed", "error.record_failed",
    "error.request_new_code", "error.rerecord", "error.restore_client_id", "error.retry_later", "error.retry_or_rerecord",
    "error.server", "error.shorten_recording", "error.signin_cancelled", "error.signin_no_port",
    "error.signin_rejected", "error.signin_timeout", "error.test_fault", "error.unavailable", "error.upstream",
    "error.wait_before_retry", "error.write_failed",
    "general.accessibility", "general.accessibility_checking", "general.accessibility_denied", "general.accessibility_granted",
    "general.accessibility_path", "general.auto_update", "general.auto_update_sub", "general.autostart",
    "general.autostart_off_in_settings", "general.autostart_sub", "general.export", "general.export_btn",
    "general.export_failed", "general.export_sub", "general.exported_to", "general.follow_system",
    "general.hotkey_channel", "general.open_accessibility", "general.recheck", "general.report",
    "general.report_btn", "general.report_sub", "general.system_refused", "general.ui_language",
    "general.ui_language_sub", "general.update_unavailable",
    "history.clear", "history.clear_btn", "history.clear_confirm", "history.clear_sub", "history.cleared",
    "history.copied", "history.copy", "history.day_1", "history.days_30", "history.days_7", "history.delete",
    "history.deleted", "history.empty", "history.failed", "history.forever", "history.lede", "history.never",
    "history.not_written", "history.retention", "history.retention_sub",
    "hotkey.applied", "hotkey.cancelled", "hotkey.capturing", "hotkey.device_no_access", "hotkey.device_unavailable",
    "hotkey.esc_cancels", "hotkey.failed", "hotkey.key", "hotkey.key_sub", "hotkey.lede_hold", "hotkey.lede_toggle",
    "hotkey.manual_banner", "hotkey.manual_body", "hotkey.no_access_body", "hotkey.no_access_link",
    "hotkey.no_access_title", "hotkey.not_bound", "hotkey.nothing_arrived", "hotkey.protected", "hotkey.system_hint",
    "hotkey.system_managed", "hotkey.system_unavailable", "hotkey.taken", "hotkey.taken_at_start",
    "hotkey.unrecognised", "hotkey.unusable_at_start",
    "hud.hold", "hud.listening", "hud.out_of_credits", "hud.out_of_credits_hours", "hud.out_of_credits_redeem",
    "hud.press_again_to_end", "hud.press_once", "hud.problem", "hud.ready", "hud.recognizing", "hud.release_to_end",
    "hud.signed_out", "hud.signed_out_hint", "hud.speak", "hud.start", "hud.wait",
    "language.empty", "language.search", "language.unavailable",
    "nav.account", "nav.dictation", "nav.general", "nav.history", "nav.hotkey",
    "portal.shortcut_description",
    "promotion.close", "promotion.code", "promotion.confirm", "promotion.conflict", "promotion.credits",
    "promotion.expiry", "promotion.preview", "promotion.sub", "promotion.success", "promotion.title",
    "promotion.unavailable", "promotion.unexpected", "promotion.unsupported", "promotion.working",
    "report.close", "report.note", "report.privacy", "report.send", "report.sending", "report.sent",
    "report.title",
    "settings.save_failed",
    "signin.apple", "signin.browser_failed", "signin.browser_handoff", "signin.code", "signin.code_placeholder",
    "signin.code_sent", "signin.email", "signin.google", "signin.lede", "signin.need_both", "signin.need_email",
    "signin.opening_browser", "signin.or", "signin.reopen_browser", "signin.resend_in", "signin.send_code",
    "signin.signing_in", "signin.submit",
    "store.website_copy_body", "store.website_copy_title",
    "tray.hold_to_talk", "tray.keyboard_access_needed", "tray.language_source", "tray.more_languages",
    "tray.output_language", "tray.press_to_start", "tray.quit", "tray.quota_loading", "tray.quota_unknown",
    "tray.quota_unlimited", "tray.quota_value", "tray.settings", "tray.signin", "tray.signout", "tray.switch_account",
    "window.settings", "window.signin",
};

// Texts of the English table that other parts and the pages rely on word for word.
const std::vector<std::pair<std::string, std::string>> fixed_english = {
    {"account.bonus_expiring", "{n} of these are bonus credits, expiring {date}"},
    {"account.daily_restores", "Daily credits return {date}"},
    {"dictation.source", "As spoken (no translation)"},
    {"error.accessibility", "Accessibility"},
    {"error.admin_rights", "Administrator rights"},
    {"error.bad_request", "The server rejected the request"},
    {"error.cannot_write_here", "Text cannot be written here"},
    {"error.correct_email", "That email address is not valid"},
    {"error.create_new_request", "That request was a duplicate — say it again"},
    {"error.credential_store", "Signed in, but the session couldn't be saved to the system keyring. Unlock or set up the keyring, then try again."},
    {"error.elevated_window", "That window runs with administrator rights"},
    {"error.fix_client_context", "This client version is not accepted — please update"},
    {"error.fix_request", "That request was malformed — try once more"},
    {"error.generic", "The request did not succeed"},
    {"error.hotkey_taken", "That combination is already taken ({detail})"},
    {"error.hotkey_unparsable", "That key combination was not understood: {raw}"},
    {"error.input_reconnecting", "Connection lost, reconnecting"},
    {"error.limit_unknown", "Recording limit not received yet — check your connection"},
    {"error.local_storage", "Couldn't save data on this computer. Please try again."},
    {"error.mic_access_off", "Microphone access is off for Vellamor — turn it on in Windows Settings"},
    {"error.mic_consent_pending", "Answer the Windows microphone prompt first"},
    {"error.mic_unavailable", "Microphone unavailable"},
    {"error.needs_accessibility", "Accessibility permission required"},
    {"error.needs_input_permission", "Input permission required"},
    {"error.network", "Cannot reach the server — check your connection"},
    {"error.no_audio", "Nothing was heard"},
    {"error.no_browser", "No browser could be opened on this computer"},
    {"error.not_authorized", "Not authorised yet"},
    {"error.not_signed_in", "Not signed in"},
    {"error.quota_exhausted", "You are out of credits"},
    {"error.reauthenticate", "Your session expired — sign in again"},
    {"error.recognize_failed", "Recognition failed"},
    {"error.record_failed", "Recording failed"},
    {"error.request_new_code", "That code is wrong or expired — get a new one"},
    {"error.rerecord", "No usable audio — say it again"},
    {"error.restore_client_id", "This device lost its identity — restart and try again"},
    {"error.retry_later", "The service is busy — try again shortly"},
    {"error.retry_or_rerecord", "Could not make that out — retry or say it again"},
    {"error.server", "The server ran into an error"},
    {"error.shorten_recording", "That recording is too long — try a shorter one"},
    {"error.signin_cancelled", "Sign-in was cancelled"},
    {"error.signin_no_port", "Could not open a local port for sign-in"},
    {"error.signin_rejected", "Sign-in did not complete — try again"},
    {"error.signin_timeout", "Sign-in took too long — try again"},
    {"error.test_fault", "Injected test fault"},
    {"error.unavailable", "The service is unavailable right now"},
    {"error.upstream", "An upstream service failed — try again shortly"},
    {"error.wait_before_retry", "Too many requests — wait a moment"},
    {"error.write_failed", "Writing failed"},
    {"hotkey.taken", "{key} is already used by another app — choose a different combination"},
    {"hotkey.taken_at_start", "{key} is used by another app. Choose another talk key in Settings."},
    {"hotkey.unusable_at_start", "The talk key {key} could not be set up. Choose another one in Settings."},
    {"hud.out_of_credits", "Today's credits are used up"},
    {"hud.out_of_credits_hours", "Back in about {hours} h · Redeem a code in Settings"},
    {"hud.out_of_credits_redeem", "Redeem a code in Settings"},
    {"language.unavailable", "This target language is unavailable"},
    {"promotion.credits", "Add {credits} credits"},
    {"promotion.expiry", "Valid for {days} days after redemption"},
    {"settings.save_failed", "Could not save."},
    {"signin.browser_failed", "Sign-in did not complete. Go back to Vellamor and try again."},
    {"signin.browser_handoff", "Authorization received. Return to Vellamor to finish signing in."},
    {"signin.resend_in", "Resend in {seconds}s"},
    {"tray.hold_to_talk", "Hold {hotkey} to talk"},
    {"tray.language_source", "{language} as spoken"},
    {"tray.press_to_start", "Press {hotkey} to start, press again to end"},
    {"tray.quit", "Quit Vellamor"},
    {"tray.quota_loading", "Credits  …"},
    {"tray.quota_unknown", "Credits  —"},
    {"tray.quota_unlimited", "Credits  Unlimited"},
    {"tray.quota_value", "Credits  {remaining} / {total}"},
    {"tray.signin", "Sign in"},
    {"tray.switch_account", "Switch account"},
    {"window.settings", "Vellamor Settings"},
    {"window.signin", "Sign in to Vellamor"},
};

// Keys whose texts carry placeholders, with the names the code fills.
const std::map<std::string, std::set<std::string>> placeholder_rows = {
    {"account.bonus_expiring", {"{n}", "{date}"}},
    {"account.daily_restores", {"{date}"}},
    {"error.hotkey_taken", {"{detail}"}},
    {"error.hotkey_unparsable", {"{raw}"}},
    {"hotkey.manual_body", {"{command}"}},
    {"hotkey.taken", {"{key}"}},
    {"hotkey.taken_at_start", {"{key}"}},
    {"hotkey.unusable_at_start", {"{key}"}},
    {"hud.out_of_credits_hours", {"{hours}"}},
    {"promotion.credits", {"{credits}"}},
    {"promotion.expiry", {"{days}"}},
    {"report.sent", {"{code}"}},
    {"signin.resend_in", {"{seconds}"}},
    {"tray.hold_to_talk", {"{hotkey}"}},
    {"tray.language_source", {"{language}"}},
    {"tray.press_to_start", {"{hotkey}"}},
    {"tray.quota_value", {"{remaining}", "{total}"}},
};

std::set<std::string> placeholders_of(const std::string& text) {
  static const std::regex marker(R"(\{[a-z_]+\})");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), marker); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

std::optional<std::string> maybe(const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; }

const StringTable& table(std::string_view locale) {
  const auto& tables = load_string_tables();
  auto it = tables.find(locale);
  if (it == tables.end()) throw std::runtime_error("no table " + std::string(locale));
  return it->second;
}

TEST(StringTables, EveryEmbeddedTableHoldsExactlyTheMessageKeys) {
  const std::set<std::string> expected(all_keys.begin(), all_keys.end());
  ASSERT_EQ(expected.size(), 226u);
  const auto& tables = load_string_tables();
  ASSERT_TRUE(tables.count("zh-CN"));
  ASSERT_TRUE(tables.count("en"));
  for (const auto& [locale, tbl] : tables) {
    std::set<std::string> keys;
    for (const auto& [key, text] : tbl) keys.insert(key);
    EXPECT_EQ(keys, expected) << "table " << locale;
  }
  // Only interface languages are embedded.
  for (const auto& [locale, tbl] : tables) {
    bool known = false;
    for (const auto& lang : ui_languages) known |= lang.tag == locale;
    EXPECT_TRUE(known) << locale;
  }
}

TEST(StringTables, PlaceholdersMatchTheEnglishTableAndTheListedRows) {
  const auto& en = table("en");
  for (const auto& key : all_keys) {
    auto listed = placeholder_rows.count(key) ? placeholder_rows.at(key) : std::set<std::string>{};
    EXPECT_EQ(placeholders_of(en.at(key)), listed) << key;
  }
  for (const auto& [locale, tbl] : load_string_tables())
    for (const auto& [key, text] : tbl)
      EXPECT_EQ(placeholders_of(text), placeholders_of(en.at(key))) << locale << " " << key;
}

TEST(StringTables, EnglishTextsThatOthersRelyOn) {
  const auto& en = table("en");
  for (const auto& [key, text] : fixed_english) EXPECT_EQ(en.at(key), text) << key;
}

TEST(StringTables, ShapedTextsInEveryTable) {
  for (const auto& [locale, tbl] : load_string_tables()) {
    SCOPED_TRACE(locale);
    // The report code sits on the first of two lines: the settings row keeps only that line.
    const std::string& sent = tbl.at("report.sent");
    auto nl = sent.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(sent.find('\n', nl + 1), std::string::npos);
    EXPECT_NE(sent.substr(0, nl).find("{code}"), std::string::npos);
    // The command to bind appears once in the manual-route explanation.
    const std::string& body = tbl.at("hotkey.manual_body");
    auto first = body.find("{command}");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(body.find("{command}", first + 1), std::string::npos);
    EXPECT_NE(tbl.at("hotkey.no_access_body").find("https://vellamor.app/"), std::string::npos);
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
  if (!load_string_tables().count("ja")) {
    EXPECT_EQ(lookup_string("ja", "hud.ready"), zh.at("hud.ready"));
  }
  // No table holds it: the key itself.
  EXPECT_EQ(lookup_string("en", "error.no_such_key"), "error.no_such_key");
  EXPECT_EQ(lookup_string("zh-CN", ""), "");
  EXPECT_EQ(t("nothing.here"), "nothing.here");
}

TEST(Lookup, BundleIsChineseOverlaidByTheLocale) {
  auto zh = bundle_strings("zh-CN");
  EXPECT_EQ(zh.size(), 226u);
  for (const auto& [key, text] : table("zh-CN")) EXPECT_EQ(zh.at(key), text);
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
    ResolveFromEnvironment::SetUp();
    env.set("XDG_CONFIG_HOME", tmp.path().string());
  }
  void store(const std::string& text) { vellamor::test::write_bytes(tmp.path() / "Vellamor" / "settings.json", text); }
  vellamor::test::TempDir tmp;
};

TEST_F(UiLocaleFromSettings, InitialLocaleComesFromTheStoredSetting) {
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
  EXPECT_EQ(t("tray.quit"), lookup_string("de", "tray.quit"));
  if (load_string_tables().count("de")) {
    EXPECT_EQ(t("tray.quit"), table("de").at("tray.quit"));
  }

  EXPECT_EQ(set_ui_locale("System"), "zh-CN");
  EXPECT_EQ(t("tray.quit"), table("zh-CN").at("tray.quit"));
  EXPECT_EQ(set_ui_locale("system"), "ko");
  EXPECT_EQ(ui_locale(), "ko");
}

}  // namespace
}  // namespace vellamor
