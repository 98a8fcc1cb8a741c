#pragma once
// The talk key through the desktop's GlobalShortcuts portal: the portal shortcuts thread binds the
// one shortcut `push-to-talk`, publishes the desktop's description of its trigger, and turns the
// portal's Activated and Deactivated signals into press and release edges on the edge channel;
// the settings page's `configure_hotkey` asks that thread to open the desktop's own dialog.
// When the portal session fails, the talk key falls back to the manual route for the rest of
// the run.
//
// Everything here talks to D-Bus through blocking calls on the thread's own private connection;
// the signal handlers run on that thread while it dispatches.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "commands.h"
#include "common.h"
#include "platform/dbus.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "talk_key.h"

namespace vellamor {

// Timings of the portal route; tests shorten them.
struct PortalTiming {
  // How long a request (CreateSession, BindShortcuts) may take to answer with its Response: the
  // desktop may be showing the user a dialog.
  std::chrono::steady_clock::duration response_wait = std::chrono::seconds(120);
  // One dispatch while a Response is awaited.
  std::chrono::steady_clock::duration response_slice = std::chrono::milliseconds(100);
  // One dispatch of the bound session's loop; also the granularity of the release watchdog.
  std::chrono::steady_clock::duration loop_slice = std::chrono::milliseconds(50);
  // A press ends by itself when the portal has not repeated Activated for this long.
  std::chrono::steady_clock::duration release_after = std::chrono::milliseconds(700);
  // How long configure_hotkey waits for the loop's answer.
  std::chrono::steady_clock::duration configure_wait = std::chrono::seconds(5);
  // The reply timeout of each call the loop makes for a configure request.
  std::chrono::steady_clock::duration configure_call = std::chrono::seconds(2);
};
inline constexpr PortalTiming kPortalTiming{};

// One shortcut as the portal reports it back; of its properties only `trigger_description`
// (when it is a text) is kept.
struct ShortcutEntry {
  std::string id;
  std::map<std::string, std::string> properties;
};

// Called whenever the talk key's state as the pages show it changed; shared by the session and
// its ShortcutsChanged handler, called on the portal shortcuts thread.
using ChangeCallback = std::shared_ptr<const std::function<void()>>;

// A Response signal of a portal request, as the handler queues it for the waiting session.
struct ResponseMessage {
  std::optional<std::string> path;  // the request's object path; absent when the signal has none
  std::uint32_t code = 0;
  dbus::VarDict results;
};

// A request of configure_hotkey to the loop: the loop answers success when the desktop was asked
// to show its dialog, else the error text.
struct ConfigureRequest {
  rt::OneshotSender<Result<void>> reply;
};

// ----- The thread and its session ----------------------------------------------------------

// The talk-key text in the portal's trigger notation: Ctrl+Alt+Space gives <Ctrl><Alt>space,
// Ctrl+Shift+KeyD <Ctrl><Shift>d, Alt+Digit1 <Alt>1, Ctrl+Enter <Ctrl>Return. Never fails.
std::string to_portal_trigger(std::string_view hotkey);

// Body of the portal shortcuts thread: binds the trigger of `hotkey`, runs the bound session,
// and when it fails logs why and falls back to the manual route. Owns the sender: the edge
// router ends once the session is gone.
void run_portal_shortcuts(std::string hotkey, rt::Sender<HotkeyEdge> edges, shell::App app,
                          const PortalTiming& timing = kPortalTiming);

// The session: opens it, binds `push-to-talk` to the trigger and runs the loop. Returns only when
// it failed, always with the error text.
std::string run_shortcuts_session(const std::string& trigger, rt::Sender<HotkeyEdge> edges, shell::App app,
                                  const PortalTiming& timing = kPortalTiming);
// The same on a connection already open (run_shortcuts_session opens its own private connection
// to the session bus); the connection must stay with this thread until the call returns.
std::string run_shortcuts_session_on(const dbus::Connection& connection, const std::string& trigger,
                                     rt::Sender<HotkeyEdge> edges, shell::App app,
                                     const PortalTiming& timing = kPortalTiming);

// Publishes the trigger description of `push-to-talk` among the entries ("" when none), then
// calls the change callback.
void store_trigger_description(const std::vector<ShortcutEntry>& entries, const ChangeCallback& changed);

// The `shortcuts` of a BindShortcuts Response read into entries, or the text of what is wrong
// with them.
Result<std::vector<ShortcutEntry>> read_bound_shortcuts(const dbus::VarDict& results);

// The fallback after a failed portal session: the route becomes manual once per run (logged,
// phase idle), and the pages are told in any case.
void fall_back_from_portal(shell::App& app);

// ----- The portal's blocking D-Bus operations ----------------------------------------------

// The rule restricted to signals sent by the desktop portal's bus name.
dbus::MatchRule desktop_response_rule(dbus::MatchRule rule);

// Watches the rule and queues every Response (ua{sv}) it brings; others are ignored.
Result<dbus::Watch> watch_request_response(const dbus::Connection& connection, dbus::MatchRule rule,
                                           rt::Sender<ResponseMessage> queue);

// Watches the rule for ShortcutsChanged (oa(sa{sv})) of `session_handle` and publishes the new
// trigger description of each.
Result<dbus::Watch> watch_shortcuts_changed(const dbus::Connection& connection, dbus::MatchRule rule,
                                            std::string session_handle, ChangeCallback changed);

// org.freedesktop.portal.Request.Close on the proxy's object path.
Result<void> close_request(const dbus::Proxy& proxy);

// GlobalShortcuts.BindShortcuts (o session, a(sa{sv}) shortcuts, s parent, a{sv} options): the
// request path of its reply.
Result<std::string> bind_shortcuts_call(const dbus::Proxy& proxy, dbus::Value shortcuts,
                                        const std::string& session_handle, const std::string& parent_window,
                                        dbus::Value options);

// ----- The bound session's loop --------------------------------------------------------------

// Turns Activated and Deactivated of `push-to-talk` in this session into edges (with the release
// watchdog) and serves configure requests between dispatches. Returns only when it failed, with
// the error text; a key held at that moment gets no release.
std::string run_shortcuts_loop(const dbus::Connection& connection, rt::Sender<HotkeyEdge> edges,
                               const std::string& session_handle, rt::Receiver<ConfigureRequest> requests,
                               const PortalTiming& timing = kPortalTiming);

// Answers one configure request: ConfigureShortcuts on portal version 2 and later, else GNOME
// Settings' applications panel on a GNOME desktop, else hotkey.system_unavailable.
void serve_configure_request(const dbus::Connection& connection, const std::string& session_handle,
                             ConfigureRequest request, const PortalTiming& timing = kPortalTiming);

// A copy of the bound loop's request sender; nothing while no loop runs.
std::optional<rt::Sender<ConfigureRequest>> configure_sender();

// ----- configure_hotkey ----------------------------------------------------------------------

// The blocking part of the command: hands a request to the loop and waits for its answer, at most
// timing.configure_wait. Plain threads only (the command runs it on the blocking pool).
Result<void> request_portal_configuration(const PortalTiming& timing = kPortalTiming);

// The body of configure_hotkey: null on success, else the translated text the page shows.
asio::awaitable<commands::Answer> configure_hotkey(PortalTiming timing = kPortalTiming);

// Adds configure_hotkey to the command table.
void register_portal_commands();

}  // namespace vellamor
