#pragma once
// The tray icon and its menu: the hint row that says how to talk, the output languages as check
// rows, the credits, the settings and sign-in rows, sign-out while signed in, and Quit. Built once
// at start; afterwards only texts, check marks and the sign-out row change. Every menu event of
// the application (the tray's and the language picker's) reaches on_tray_menu_event.
//
// The rows may be changed from any thread: the menu work runs on the main thread, inline when the
// caller is the main thread, waited for from plain threads, and posted (not waited for) from the
// async runtime, whose threads never wait on the main loop. Until the tray is built these calls do
// nothing.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "languages.h"
#include "platform/shell.h"
#include "platform/shell_menu.h"

namespace vellamor {

// Handles of the built menu. Copies share the menu.
struct TrayMenuItems {
  std::vector<shell::MenuItem> language_slots;  // the submenu's check rows, in row order
  shell::Menu menu;
  shell::MenuItem hint;
  shell::MenuItem output_language;  // the submenu entry
  shell::MenuItem quota;
  shell::MenuItem settings;
  shell::MenuItem signin;
  shell::MenuItem signout;
  shell::MenuItem quit;
  shell::App app;
};

// Empty until the tray is built.
inline Guarded<std::optional<TrayMenuItems>> TRAY_ITEMS;
// The tags behind the ids "lang-slot:<n>", n being the row's position in the submenu.
inline Guarded<std::vector<std::string>> TRAY_LANGUAGE_SLOTS;

// What the tray needs of the account and the windows, which sit above it. Set once by the
// program's assembly before the tray is built; an empty hook does nothing (signed_in: false).
struct TrayHooks {
  std::function<bool()> signed_in;                 // a current sign-in is stored
  std::function<void(shell::App&)> quota_changed;  // tell the page and refresh the credits
  std::function<void(shell::App&)> sign_out;       // the whole sign-out sequence
};
void set_tray_hooks(TrayHooks hooks);

// Builds the tray icon and its menu once, at start; an error fails the start. Also makes
// retitle_tray the tray half of the output-language notices.
Result<void> build_tray(shell::App& app);

// The application's one menu handler: "quit", "signin", "signout", "settings", "lang-slot:<n>"
// (n unsigned decimal, an optional "+") and "lang:<tag>" from the language picker. Main thread.
void on_tray_menu_event(shell::App& app, const std::string& id);

// Re-labels the sign-in row, adds or removes the sign-out row (right under the sign-in row) and
// shows "Not signed in" in the quota row while signed out, from the stored sign-in record.
void update_tray_account_rows();

// Sets the quota row's text. Failures are dropped.
void set_tray_quota_text(std::string text);

// Re-translates every row and puts the language rows' labels and check marks in line with the
// settings; refused (and logged) when the number of language rows changed since the build.
// Then the account rows and the credits follow.
void retitle_tray(shell::App& app);

// A copy of the handles; none before the build or with a broken lock.
std::optional<TrayMenuItems> lock_tray_items();

// "As spoken" first, then the output languages of the current UI locale, recent ones first.
std::vector<LanguageMenuRow> output_language_rows();

// The hint row: how the talk key starts a round on the current route.
std::string tray_hint_text();

// Logs "settings.save_failed: <error>" and answers the translation of settings.save_failed.
std::string save_failed_text(std::string_view error);

// The row index of a "lang-slot:" id's rest: unsigned decimal, an optional leading "+", digits
// only, no overflow; none for anything else.
std::optional<std::size_t> parse_slot_index(std::string_view text);

}  // namespace vellamor
