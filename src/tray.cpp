/*
 * Builds the tray icon with its menu, keeps the rows' texts and marks in step with the settings
 * and the sign-in state, and acts on clicks. build_tray has to run first: it publishes the menu
 * items and the language tags in two shared, locked globals, and the update functions return early
 * while no items are there. Updates copy the items, gather their texts on the calling thread and
 * change the menu on the main thread. Clicks arrive as row ids, and a language row's id is
 * resolved through the stored tags.
 */
#include "tray.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "app_icons.h"
#include "commands.h"
#include "device_hotkey.h"
#include "hotkey_route.h"
#include "i18n.h"
#include "log.h"
#include "phase.h"
#include "platform/runtime.h"
#include "settings.h"
#include "windows.h"

namespace vellamor {
namespace {

constexpr std::string_view kSlotPrefix = "lang-slot:";
constexpr std::string_view kPickerPrefix = "lang:";

struct Hooks {
  std::mutex mutex;
  TrayHooks value;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}
// Hands out a copy, so the hooks are called with the mutex free and may themselves call
// set_tray_hooks without a deadlock.
TrayHooks current_hooks() {
  std::lock_guard g(hooks().mutex);
  return hooks().value;
}

bool signed_in() {
  auto h = current_hooks();
  // Without a hook the user counts as signed out.
  return h.signed_in && h.signed_in();
}

// The indicator lives as long as the process.
std::optional<shell::Tray>& tray_icon() {
  static std::optional<shell::Tray> tray;
  return tray;
}

// Runs the menu work on the main thread: inline there, waited for from plain threads, posted from
// the async runtime (whose threads never wait on the main loop).
void on_main(const shell::App& app, std::function<void()> work) {
  if (app.on_main_thread()) {
    work();
  } else if (rt::on_runtime_thread()) {
    // Posted work runs after this call has returned, so callers pass closures that own copies of
    // what they use.
    app.post_to_main(std::move(work));
  } else {
    (void)app.run_on_main_and_wait(work);
  }
}

std::string icon_png() {
  auto icons = app_icons();
  if (icons.empty()) return "";
  // The length is given because PNG data contains zero bytes, at which a plain C string would end.
  return std::string(reinterpret_cast<const char*>(icons.front().png.data()), icons.front().png.size());
}

// The position of a tag is the number in its row's id: rows[2].tag belongs to "lang-slot:2". The
// list is replaced whole, so a reader sees either the old or the new one.
void store_slots(const std::vector<LanguageMenuRow>& rows) {
  std::vector<std::string> tags;
  tags.reserve(rows.size());
  for (const auto& r : rows) tags.push_back(r.tag);
  auto slots = TRAY_LANGUAGE_SLOTS.lock();
  if (!slots.broken()) *slots = std::move(tags);
}

std::optional<std::string> slot_tag(std::size_t index) {
  auto slots = TRAY_LANGUAGE_SLOTS.lock();
  if (slots.broken() || index >= slots->size()) return std::nullopt;
  return (*slots)[index];
}

void choose_language(shell::App& app, std::string_view tag) {
  auto chosen = set_output_language(app, tag);
  if (chosen) return;
  // GTK has already moved the mark to the clicked row: put it back on the stored target.
  retitle_tray(app);
  std::string text = save_failed_text(chosen.error());
  fail_round(app, text, chosen.error(), std::chrono::seconds(3));
}

// The account rows on the main thread, with the sign-in state read beforehand.
void apply_account_rows(TrayMenuItems items, bool in) {
  bool ok = true;
  // `&=` still evaluates its right side after a failure, so one row that cannot be changed does
  // not keep the others from being updated.
  ok &= items.signin.set_text(t(in ? "tray.switch_account" : "tray.signin")).has_value();
  auto listed = items.menu.items();
  if (!listed) {
    log_line("tray account rows not updated");
    return;
  }
  // Looked up by id on each call, because the sign-out row comes and goes with the sign-in state.
  // This also makes repeated calls harmless: the row is removed only when present and inserted
  // only when absent.
  std::optional<std::size_t> signout_at, signin_at;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    if ((*listed)[i].id() == "signout") signout_at = i;
    if ((*listed)[i].id() == "signin") signin_at = i;
  }
  if (!in) {
    if (signout_at) ok &= items.menu.remove(items.signout).has_value();
    ok &= items.quota.set_text(t("account.signed_out")).has_value();
  } else if (!signout_at) {
    // Puts sign-out directly below sign-in: with sign-in at index 6 it goes to 7, and the quit row
    // moves down to 8.
    if (signin_at) ok &= items.menu.insert(items.signout, *signin_at + 1).has_value();
    else ok = false;
  }
  if (!ok) log_line("tray account rows not updated");
}

}  // namespace

void set_tray_hooks(TrayHooks value) {
  std::lock_guard g(hooks().mutex);
  hooks().value = std::move(value);
}

// Accepts decimal digits with at most one leading plus: "7", "+7" and "007" give 7, while "", "+",
// "-1", "++7" and "7a" give nothing. A number too large for size_t is refused by from_chars.
std::optional<std::size_t> parse_slot_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::string save_failed_text(std::string_view error) {
  return commands::report_command_error("settings.save_failed", error);
}

std::string tray_hint_text() {
  switch (current_hotkey_route()) {
    case HotkeyRoute::Device:
      if (keyboard_access_missing()) return t("tray.keyboard_access_needed");
      // With keyboard access in place the device route shares the hold-to-talk text below.
      break;
    case HotkeyRoute::Manual: return t_with("tray.press_to_start", "hotkey", hotkey_label());
    default: break;
  }
  return t_with("tray.hold_to_talk", "hotkey", hotkey_label());
}

std::vector<LanguageMenuRow> output_language_rows() {
  Settings s = load_settings();
  // The "source" row comes first, so it is slot 0 and the languages start at slot 1.
  std::vector<LanguageMenuRow> rows{{"source", t("dictation.source"), s.target_language == "source"}};
  for (auto& row : language_menu_labels(ui_locale(), s.recent_languages, s.target_language))
    rows.push_back(std::move(row));
  return rows;
}

std::optional<TrayMenuItems> lock_tray_items() {
  // The lock ends with this function; callers work on the copy and do not hold it during menu
  // work.
  auto held = TRAY_ITEMS.lock();
  if (held.broken()) return std::nullopt;
  return *held;
}

Result<void> build_tray(shell::App& app) {
  auto menu = TRY(shell::Menu::create(app));
  auto languages = TRY(shell::Menu::create(app));
  auto hint = TRY(menu.item("hint", tray_hint_text(), false));
  auto rows = output_language_rows();
  std::vector<shell::MenuItem> slots;
  slots.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The id carries the row's index and not its language, since a retitle may give the same row
    // another language.
    auto slot = TRY(languages.check_item(std::string(kSlotPrefix) + std::to_string(i), rows[i].label, true, rows[i].checked));
    TRY(languages.append(slot));
    slots.push_back(std::move(slot));
  }
  auto output_language = TRY(menu.submenu_item(t("tray.output_language"), languages));
  auto quota = TRY(menu.item("quota", t("tray.quota_loading"), false));
  auto settings = TRY(menu.item("settings", t("tray.settings")));
  auto signin = TRY(menu.item("signin", t("tray.signin")));
  auto signout = TRY(menu.item("signout", t("tray.signout")));
  auto quit = TRY(menu.item("quit", t("tray.quit")));
  // The order of this list is the order of the menu.
  for (const auto& item : {hint, TRY(menu.separator()), output_language, quota, TRY(menu.separator()), settings, signin,
                           signout, quit})
    TRY(menu.append(item));

  // Tags and items are published once every row has been appended and before the icon is built, so
  // a click on a language row finds its tag.
  store_slots(rows);
  {
    auto held = TRAY_ITEMS.lock();
    if (!held.broken())
      *held = TrayMenuItems{std::move(slots), menu, hint, output_language, quota, settings, signin, signout, quit, app};
  }
  // The installed icon's name stands in when the picture cannot be written (a full runtime
  // directory): the program starts all the same.
  tray_icon() = TRY(shell::Tray::build(app, {.id = "vellamor",
                                             .icon_name = std::string(kAppIconName),
                                             .icon_png = icon_png(),
                                             .tooltip = "Vellamor",
                                             .menu = menu,
                                             .menu_on_left_click = true}));
  if (const std::string& note = tray_icon()->icon_note(); !note.empty()) log_line("tray icon: " + note);

  // Starts from the notices already set, so only the retitle entry is replaced.
  auto notices = output_language_notices();
  notices.retitle_tray = retitle_tray;
  set_output_language_notices(std::move(notices));
  return {};
}

void on_tray_menu_event(shell::App& app, const std::string& id) {
  std::string_view v = id;
  if (v == "quit") {
    // Without a shell to ask there is nothing to clean up: end at once, as a quit does.
    if (!app) end_process(0);
    app.exit();
  } else if (v == "signin") {
    open_signin_window(app);
  } else if (v == "signout") {
    if (auto sign_out = current_hooks().sign_out) sign_out(app);
  } else if (v == "settings") {
    open_settings_window(app);
  } else if (v.starts_with(kSlotPrefix)) {
    // For "lang-slot:3" the text "3" is parsed and slot 3's tag is chosen; a bad number or an
    // index past the list does nothing. The two prefixes differ at their fifth character, so
    // neither test catches the other's ids.
    auto index = parse_slot_index(v.substr(kSlotPrefix.size()));
    if (!index) return;
    if (auto tag = slot_tag(*index)) choose_language(app, *tag);
  } else if (v.starts_with(kPickerPrefix)) {
    choose_language(app, v.substr(kPickerPrefix.size()));
  }
}

void update_tray_account_rows() {
  auto items = lock_tray_items();
  if (!items) return;
  bool in = signed_in();
  on_main(items->app, [items = *items, in] { apply_account_rows(items, in); });
}

void set_tray_quota_text(std::string text) {
  auto items = lock_tray_items();
  if (!items) return;
  on_main(items->app, [quota = items->quota, text = std::move(text)]() mutable { (void)quota.set_text(text); });
}

void retitle_tray(shell::App& app) {
  auto items = lock_tray_items();
  if (!items) return;
  auto rows = output_language_rows();
  // The number of language rows is fixed when the menu is built; with a different count labels and
  // slots could not be paired, so the whole menu stays as it was.
  if (rows.size() != items->language_slots.size()) {
    log_line("tray menu not retitled: " + std::to_string(rows.size()) + " languages for " +
             std::to_string(items->language_slots.size()) + " rows");
    return;
  }
  struct Texts {
    std::string hint, output_language, quota, settings, signout, quit;
  } texts{tray_hint_text(), t("tray.output_language"), t("tray.quota_loading"), t("tray.settings"), t("tray.signout"),
          t("tray.quit")};
  bool in = signed_in();
  on_main(items->app, [items = *items, rows = std::move(rows), texts = std::move(texts), in]() mutable {
    bool ok = true;
    ok &= items.hint.set_text(texts.hint).has_value();
    ok &= items.output_language.set_text(texts.output_language).has_value();
    ok &= items.quota.set_text(texts.quota).has_value();
    ok &= items.settings.set_text(texts.settings).has_value();
    ok &= items.signout.set_text(texts.signout).has_value();
    ok &= items.quit.set_text(texts.quit).has_value();
    // Replaced in the same piece of main-thread work as the labels, so that tag, label and mark of
    // a row change together.
    store_slots(rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      ok &= items.language_slots[i].set_text(rows[i].label).has_value();
      ok &= items.language_slots[i].set_checked(rows[i].checked).has_value();
    }
    if (!ok) log_line("tray menu retitle incomplete");
    // Has to come last: the quota row was just set to its loading text, which this replaces with
    // the signed-out text when nobody is signed in. It also sets the sign-in row, which is why
    // `Texts` has no entry for it.
    apply_account_rows(items, in);
  });
  if (auto changed = current_hooks().quota_changed) changed(app);
}

}  // namespace vellamor
