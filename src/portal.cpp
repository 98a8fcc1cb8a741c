// The GlobalShortcuts portal route: the session, its loop and configure_hotkey.
#include "portal.h"

#include <mutex>
#include <utility>

#include "build_config.h"
#include "hotkey_commands.h"
#include "hotkey_route.h"
#include "i18n.h"
#include "log.h"
#include "phase.h"
#include "settings.h"

namespace vellamor {

namespace {

using namespace std::chrono_literals;

// The one name serves both as the destination of the proxies and as the sender in
// desktop_response_rule, so calls and watched signals are tied to the same bus peer.
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
// The id sent in BindShortcuts is the one looked for in the signals and in the reported lists; all
// these places must use this constant, or the bound key's signals would be ignored.
constexpr const char* kShortcutId = "push-to-talk";
// The reply timeout of the portal's methods; their real answer comes later, as a Response.
constexpr dbus::Duration kMethodTimeout = 5s;
// Closing a request that never answered is a courtesy; it must not hold the failure up.
constexpr dbus::Duration kCloseTimeout = 1s;

// Filled while a bound session's loop runs, empty otherwise; held only to copy, fill or empty.
std::mutex configure_lock;
std::optional<rt::Sender<ConfigureRequest>> configure_slot;

void set_configure_sender(std::optional<rt::Sender<ConfigureRequest>> sender) {
  // Declared before the guard so that it is destroyed after it: the replaced sender goes away once
  // the mutex is free, and whatever its destruction sets off cannot run under the lock.
  std::optional<rt::Sender<ConfigureRequest>> old;
  std::lock_guard g(configure_lock);
  old = std::exchange(configure_slot, std::move(sender));
}

// Works on ASCII letters alone and does not depend on the locale; the bytes of a multi-byte UTF-8
// character pass through unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string portal_modifier(std::string_view part) {
  const std::string m = lower_ascii(part);
  if (m == "ctrl" || m == "control") return "<Ctrl>";
  if (m == "shift") return "<Shift>";
  if (m == "alt" || m == "option") return "<Alt>";
  if (m == "super" || m == "cmd" || m == "command" || m == "meta") return "<Super>";
  // A modifier not known here is passed on in lower case rather than refused: "Hyper" gives
  // "<hyper>". Judging it is left to the portal.
  return "<" + m + ">";
}

// The order of the steps matters: the prefix goes first, then the renames, then the case. "KeyD"
// becomes "D" and then "d", "Digit1" becomes "1", and "ArrowUp" becomes "Up", which is longer than
// one character and keeps its capital.
std::string portal_key(std::string key) {
  if (key.starts_with("Key")) key.erase(0, 3);
  else if (key.size() >= 5 && key.starts_with("Digit")) key.erase(0, 5);
  static const std::map<std::string, std::string, std::less<>> renames{
      {"Enter", "Return"}, {"ArrowUp", "Up"},       {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"}, {"ArrowRight", "Right"}, {"Backspace", "BackSpace"},
  };
  if (auto it = renames.find(key); it != renames.end()) key = it->second;
  // Only single characters and Space are lowered; names such as "Return", "BackSpace" or "F5" must
  // keep their case, because key names are case-sensitive.
  if (key.size() == 1 || key == "Space") key = lower_ascii(key);
  return key;
}

// The trigger description among the properties of one shortcut, when it is a text (a variant's
// content, or the value itself in a map of texts).
std::optional<std::string> text_of(const dbus::Value& v) {
  // A variant is unwrapped by recursion, so a text inside several nested variants is found too;
  // any content that is not a text ends as nothing.
  if (v.type == "v") {
    auto content = v.as_variant();
    return content ? text_of(*content) : std::nullopt;
  }
  auto s = v.as_string();
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// A shortcuts list (a(sa{sv})) as the portal sends it back, read into entries.
Result<std::vector<ShortcutEntry>> read_shortcut_list(const dbus::Value& list) {
  auto items = list.items();
  // In D-Bus a map is an array as well, with a type that begins with "a{", so it has to be turned
  // away separately from values that are no arrays at all.
  if (!list.type.starts_with("a") || list.type.starts_with("a{") || !items)
    return fail("BindShortcuts response has no shortcuts");
  std::vector<ShortcutEntry> out;
  for (const dbus::Value& item : *items) {
    // A malformed shortcut fails the whole list, while a malformed property further down is only
    // skipped: the id is needed to recognise our shortcut, the description is just for display.
    if (!item.type.starts_with("(")) return fail("invalid shortcut entry");
    auto members = item.members();
    if (!members) return fail("invalid shortcut entry");
    if (members->empty()) return fail("missing shortcut id");
    auto id = (*members)[0].as_string();
    if (!id) return fail("missing shortcut id");
    if (members->size() < 2 || !(*members)[1].type.starts_with("a{")) return fail("missing shortcut properties");
    auto entries = (*members)[1].items();
    if (!entries) return fail("missing shortcut properties");
    ShortcutEntry entry{*id, {}};
    for (const dbus::Value& e : *entries) {
      auto kv = e.members();
      if (!kv || kv->size() != 2) continue;
      auto key = (*kv)[0].as_string();
      if (!key || *key != "trigger_description") continue;
      // A description that is not a text leaves no property behind, so store_trigger_description
      // treats it the same as a missing one.
      if (auto text = text_of((*kv)[1])) entry.properties.insert_or_assign(*key, *text);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Waits for the Response of the request at `path`, dispatching the connection meanwhile; other
// requests' Responses are dropped. A request that does not answer in time is closed.
Result<dbus::VarDict> wait_request_response(const dbus::Connection& connection, rt::Receiver<ResponseMessage>& queue,
                                            const std::string& path, std::string_view method,
                                            const PortalTiming& timing) {
  // One deadline covers the whole wait, so unrelated traffic that makes dispatch return early
  // cannot extend it.
  const auto deadline = dbus::Clock::now() + timing.response_wait;
  for (;;) {
    // A failed dispatch ends the wait at once and without a Close, which would have to travel over
    // the same connection.
    if (auto got = connection.dispatch(timing.response_slice); !got) return fail(got.error());
    // One dispatch may run the handler several times, so the queue is emptied before the clock is
    // looked at. A Response that arrives in the last slice therefore still counts, even when the
    // deadline has passed by then.
    for (auto m = queue.try_recv(); m; m = queue.try_recv()) {
      // A message without a path compares unequal to every string and is dropped here too.
      if (m->path != path) continue;
      // Code 0 is the portal's success. The other codes, whether the user cancelled or the request
      // ended in another way, give the same cancelled text.
      if (m->code == 0) return std::move(m->results);
      return fail(std::string(method) + ": " + t("hotkey.cancelled"));
    }
    if (dbus::Clock::now() > deadline) {
      (void)close_request(dbus::make_proxy(connection, kPortalName, path, kCloseTimeout));
      return fail(std::string(method) + ": timed out");
    }
  }
}

// The rule names no object path, since the request's path is known only from the method's reply
// and the watch must exist before the call. The choice by path is made in wait_request_response
// instead.
dbus::MatchRule response_rule() { return desktop_response_rule({"", kRequest, "Response", ""}); }

// One portal request made through `send` (which gives the request path of the method's reply):
// the Response is watched before the call goes out, so an answer that overtakes the reply is
// kept on the connection for the wait.
Result<dbus::VarDict> portal_request(const dbus::Connection& connection, std::string_view method,
                                     const std::function<Result<std::string>(const dbus::Proxy&)>& send,
                                     const PortalTiming& timing) {
  auto [tx, rx] = rt::unbounded<ResponseMessage>();
  auto watch = watch_request_response(connection, response_rule(), std::move(tx));
  if (!watch) return fail("watch response: " + watch.error());
  // The call and the wait sit in a lambda so that each of their returns, failures included, passes
  // through the removal of the watch below.
  Result<dbus::VarDict> answer = [&]() -> Result<dbus::VarDict> {
    const dbus::Proxy proxy = dbus::make_proxy(connection, kPortalName, kPortalPath, kMethodTimeout);
    auto path = send(proxy);
    if (!path) return fail(std::string(method) + ": " + path.error());
    return wait_request_response(connection, rx, *path, method, timing);
  }();
  *watch = dbus::Watch();  // removed before the queue goes
  return answer;
}

// The first argument of a portal method's reply, an object path.
Result<std::string> request_path_of(Result<dbus::Args> reply) {
  if (!reply) return fail(reply.error());
  if (reply->empty()) return fail("the reply has no request path");
  return (*reply)[0].as_object_path();
}

// The session handle of a CreateSession Response: a text or object path that is a valid path.
std::optional<std::string> session_handle_of(const dbus::VarDict& results) {
  const dbus::Value* v = dbus::find(results, "session_handle");
  if (!v) return std::nullopt;
  // The portal documents this handle as a string, though its content is an object path, so both
  // types are read. The check that follows matters because the handle is later sent as an object
  // path argument.
  auto text = v->type == "o" ? v->as_object_path() : v->as_string();
  if (!text || !dbus::is_object_path(*text)) return std::nullopt;
  return *text;
}

// Read once, when the session binds its shortcut; a change of the interface language during the
// session does not reach the description already sent.
std::string shortcut_description() {
  return lookup_string(resolve_ui_locale(load_settings().ui_locale), "portal.shortcut_description");
}

// The key state the two signal handlers and the watchdog share; all on the loop's thread.
struct KeyState {
  std::mutex m;
  bool pressed = false;
  // Moved forward by each Activated signal of our shortcut, repeats included; the watchdog
  // measures its silence from here.
  dbus::Clock::time_point last_activated;
};

// The session handle and shortcut id of an Activated or Deactivated signal, when its arguments
// read as (o, s, t, a{sv}).
bool is_our_shortcut(const dbus::Signal& s, const std::string& session_handle) {
  // Checked first because the indexing below relies on the arguments being there.
  if (!dbus::expect_signature(s.args, "osta{sv}")) return false;
  auto handle = s.args[0].as_object_path();
  auto id = s.args[1].as_string();
  // The watch rule selects by sender, interface and member, not by session, so the handle is
  // compared here to keep out the signals of other sessions.
  return handle && id && *handle == session_handle && *id == kShortcutId;
}

Result<dbus::Watch> watch_shortcut_signal(const dbus::Connection& connection, const char* member,
                                          dbus::SignalHandler handler) {
  return connection.watch(desktop_response_rule({"", kShortcuts, member, ""}), std::move(handler));
}

// The variable is a colon-separated list and each element is compared without regard to case:
// "ubuntu:GNOME" fails on "ubuntu", is cut to "GNOME" and matches. A value that is unset or not
// valid UTF-8 counts as an empty list and gives false.
bool is_gnome_desktop() {
  const char* raw = std::getenv("XDG_CURRENT_DESKTOP");
  std::string_view value = raw && is_valid_utf8(raw) ? std::string_view(raw) : std::string_view();
  while (true) {
    const auto colon = value.find(':');
    if (lower_ascii(value.substr(0, colon)) == "gnome") return true;
    if (colon == std::string_view::npos) return false;
    value.remove_prefix(colon + 1);
  }
}

// Runs on the loop's thread and blocks it, so the release watchdog pauses meanwhile. Either branch
// makes at most two calls, the version read and the request itself; with the default 2 seconds for
// each that is 4 seconds, within the 5 that configure_hotkey waits. Raise one timing only together
// with the other.
Result<void> ask_for_configuration(const dbus::Connection& connection, const std::string& session_handle,
                                   const PortalTiming& timing) {
  const dbus::Proxy portal = dbus::make_proxy(connection, kPortalName, kPortalPath, timing.configure_call);
  auto version_value = portal.get(kShortcuts, "version");
  if (!version_value) return fail(version_value.error());
  auto version = version_value->as_u32();
  if (!version) return fail(version.error());
  // ConfigureShortcuts came with version 2 of the interface, so version 1 takes the route below.
  if (*version >= 2) {
    TRY(portal.call(kShortcuts, "ConfigureShortcuts",
                    {dbus::object_path(session_handle), dbus::str(""), dbus::vardict({})}));
    return {};
  }
  if (!is_gnome_desktop()) return fail(t("hotkey.system_unavailable"));
  // Older portals cannot show their own dialog; GNOME's Settings can open its page of this
  // application, where the shortcut is listed.
  const dbus::Proxy settings = dbus::make_proxy(connection, "org.gnome.Settings", "/org/gnome/Settings", timing.configure_call);
  // Activate takes the action's parameter as an array of variants holding at most one element.
  // Here that element is a structure of the panel's name and the panel's own arguments, again an
  // array of variants, with the application id as its only entry.
  dbus::Value parameter = dbus::array(
      "v", {dbus::variant(dbus::structure({dbus::str("applications"),
                                           dbus::array("v", {dbus::variant(dbus::str(build::kAppId))})}))});
  TRY(settings.call("org.gtk.Actions", "Activate", {dbus::str("launch-panel"), std::move(parameter), dbus::vardict({})}));
  return {};
}

}  // namespace

// ----- Conversions and the description -------------------------------------------------------

std::string to_portal_trigger(std::string_view hotkey) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto plus = hotkey.find('+', start);
    // When no further plus sign is found, npos is passed as the count and takes the rest of the
    // text.
    std::string_view part = trim_white_space(hotkey.substr(start, plus == std::string_view::npos ? plus : plus - start));
    // Empty parts are dropped, so doubled or trailing plus signs do no harm to the split:
    // "Ctrl++KeyD" has the parts "Ctrl" and "KeyD". In "Ctrl+" the only part left is "Ctrl", which
    // is then taken as the key.
    if (!part.empty()) parts.emplace_back(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Needed before back() below, which must not be called on an empty vector; a text of only blanks
  // and plus signs ends here.
  if (parts.empty()) return "";
  std::string trigger;
  // All parts but the last are modifiers, in the order given; the last is the key.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) trigger += portal_modifier(parts[i]);
  return trigger + portal_key(parts.back());
}

void store_trigger_description(const std::vector<ShortcutEntry>& entries, const ChangeCallback& changed) {
  std::string text;
  for (const ShortcutEntry& e : entries) {
    if (e.id != kShortcutId) continue;
    if (auto it = e.properties.find("trigger_description"); it != e.properties.end()) text = it->second;
    // The first entry with our id decides, even when it has no description; later duplicates are
    // not looked at.
    break;
  }
  // Published before the callback runs, so that pages which react by reading the description find
  // the new one. A list without our shortcut publishes an empty text and so clears the old
  // description.
  set_portal_trigger_description(std::move(text));
  if (changed && *changed) (*changed)();
}

Result<std::vector<ShortcutEntry>> read_bound_shortcuts(const dbus::VarDict& results) {
  const dbus::Value* list = dbus::find(results, "shortcuts");
  if (!list) return fail("BindShortcuts response has no shortcuts");
  return read_shortcut_list(*list);
}

// ----- D-Bus operations ----------------------------------------------------------------------

dbus::MatchRule desktop_response_rule(dbus::MatchRule rule) {
  // Replaces whatever sender the caller put into the rule, so callers can leave that field empty.
  rule.sender = kPortalName;
  return rule;
}

Result<dbus::Watch> watch_request_response(const dbus::Connection& connection, dbus::MatchRule rule,
                                           rt::Sender<ResponseMessage> queue) {
  // on_request_response
  return connection.watch(std::move(rule), [queue = std::move(queue)](const dbus::Signal& s) {
    // A Response with other arguments is dropped without a word; the session waiting for it then
    // runs into its own timeout.
    if (!dbus::expect_signature(s.args, "ua{sv}")) return;
    auto code = s.args[0].as_u32();
    auto results = s.args[1].as_vardict();
    if (!code || !results) return;
    ResponseMessage m{s.path.empty() ? std::nullopt : std::optional<std::string>(s.path), *code, std::move(*results)};
    (void)queue.send(std::move(m));
  });
}

Result<dbus::Watch> watch_shortcuts_changed(const dbus::Connection& connection, dbus::MatchRule rule,
                                            std::string session_handle, ChangeCallback changed) {
  // on_shortcuts_changed
  return connection.watch(std::move(rule), [session_handle = std::move(session_handle),
                                            changed = std::move(changed)](const dbus::Signal& s) {
    if (!dbus::expect_signature(s.args, "oa(sa{sv})")) return;
    auto handle = s.args[0].as_object_path();
    if (!handle || *handle != session_handle) return;
    auto entries = read_shortcut_list(s.args[1]);
    // An unreadable list leaves the last published description in place, unlike a readable list
    // without our shortcut, which clears it.
    if (!entries) return;
    store_trigger_description(*entries, changed);
  });
}

Result<void> close_request(const dbus::Proxy& proxy) {
  TRY(proxy.call(kRequest, "Close"));
  return {};
}

Result<std::string> bind_shortcuts_call(const dbus::Proxy& proxy, dbus::Value shortcuts,
                                        const std::string& session_handle, const std::string& parent_window,
                                        dbus::Value options) {
  return request_path_of(proxy.call(kShortcuts, "BindShortcuts",
                                    {dbus::object_path(session_handle), std::move(shortcuts),
                                     dbus::str(parent_window), std::move(options)}));
}

// ----- The session -----------------------------------------------------------------------------

std::string run_shortcuts_session(const std::string& trigger, rt::Sender<HotkeyEdge> edges, shell::App app,
                                  const PortalTiming& timing) {
  auto connected = dbus::Connection::session();
  if (!connected) return "session bus: " + connected.error();
  // The connection lives in this frame, while the watches made on it belong to the called function
  // and are gone before it closes.
  return run_shortcuts_session_on(*connected, trigger, std::move(edges), std::move(app), timing);
}

std::string run_shortcuts_session_on(const dbus::Connection& connection, const std::string& trigger,
                                     rt::Sender<HotkeyEdge> edges, shell::App app, const PortalTiming& timing) {
  // The portal builds the handles of the request and the session from these tokens; a random one
  // keeps them apart from those of earlier sessions. The code does not work the path out from it
  // but takes the path from the method's reply.
  const std::string token = "vellamor_" + random_uuid_hex();
  auto created = portal_request(
      connection, "CreateSession",
      [&](const dbus::Proxy& proxy) {
        return request_path_of(proxy.call(kShortcuts, "CreateSession",
                                          {dbus::vardict({{"handle_token", dbus::str(token)},
                                                          {"session_handle_token", dbus::str(token)},
                                                          {"app_id", dbus::str(build::kAppId)}})}));
      },
      timing);
  if (!created) return created.error();
  const std::optional<std::string> session_handle = session_handle_of(*created);
  if (!session_handle) return "missing shortcuts session";

  dbus::Value shortcuts = dbus::array(
      "(sa{sv})", {dbus::structure({dbus::str(kShortcutId),
                                    dbus::vardict({{"description", dbus::str(shortcut_description())},
                                                   {"preferred_trigger", dbus::str(trigger)}})})});
  const ChangeCallback changed = std::make_shared<const std::function<void()>>([app]() mutable {
    notify_hotkey_changed(app);
  });
  // Set up before the bind, since its handler runs during any dispatch on this connection: a
  // change reported while the BindShortcuts Response is awaited, or just after it, is not missed.
  auto changes = watch_shortcuts_changed(connection, desktop_response_rule({"", kShortcuts, "ShortcutsChanged", ""}),
                                         *session_handle, changed);
  if (!changes) return changes.error();

  auto bound = portal_request(
      connection, "BindShortcuts",
      [&](const dbus::Proxy& proxy) {
        // Moving the list out is sound only because portal_request runs this lambda once; a second
        // run would send an emptied value.
        return bind_shortcuts_call(proxy, std::move(shortcuts), *session_handle, "", dbus::vardict({}));
      },
      timing);
  if (!bound) return bound.error();
  auto entries = read_bound_shortcuts(*bound);
  if (!entries) return entries.error();
  store_trigger_description(*entries, changed);

  auto [requests_tx, requests_rx] = rt::unbounded<ConfigureRequest>();
  // Published only now that the shortcut is bound; until then configure_hotkey answers that the
  // key is not bound. A request sent before the loop's first turn waits in the queue.
  set_configure_sender(std::move(requests_tx));
  std::string failure = run_shortcuts_loop(connection, std::move(edges), *session_handle, std::move(requests_rx), timing);
  // Emptied as soon as the loop is over, so that new requests are refused at once instead of being
  // handed to a loop that no longer reads them.
  set_configure_sender(std::nullopt);
  // An empty list has no entry of ours, so this clears the description and tells the pages.
  store_trigger_description({}, changed);
  return failure;
}

void fall_back_from_portal(shell::App& app) {
  if (fall_back_to_manual_route()) {
    log_line("portal route failed; falling back to manual binding");
    set_phase(app, Phase::Idle, "");
  }
  notify_hotkey_changed(app);
}

void run_portal_shortcuts(std::string hotkey, rt::Sender<HotkeyEdge> edges, shell::App app, const PortalTiming& timing) {
  const std::string trigger = to_portal_trigger(hotkey);
  // The app is copied because the fallback still needs it, while the edge sender is moved: its
  // copies in the loop's handlers go with their watches, so this thread holds none once the call
  // returns.
  const std::string failure = run_shortcuts_session(trigger, std::move(edges), app, timing);
  log_line("portal shortcuts: " + failure);
  fall_back_from_portal(app);
}

// ----- The loop --------------------------------------------------------------------------------

std::string run_shortcuts_loop(const dbus::Connection& connection, rt::Sender<HotkeyEdge> edges,
                               const std::string& session_handle, rt::Receiver<ConfigureRequest> requests,
                               const PortalTiming& timing) {
  // Shared ownership, because each handler keeps its own reference for as long as its watch
  // exists.
  auto key = std::make_shared<KeyState>();
  key->last_activated = dbus::Clock::now();

  // on_activated: every repeat keeps the press alive; only the first sends it.
  auto activated = watch_shortcut_signal(connection, "Activated", [key, edges, session_handle](const dbus::Signal& s) {
    if (!is_our_shortcut(s, session_handle)) return;
    std::lock_guard g(key->m);
    key->last_activated = dbus::Clock::now();
    // Also true after the watchdog has ended a press: an Activated that comes later than that
    // starts a new one.
    if (!key->pressed) {
      key->pressed = true;
      (void)edges.send(HotkeyEdge::Press);
    }
  });
  if (!activated) return "watch Activated: " + activated.error();
  // on_deactivated
  auto deactivated = watch_shortcut_signal(connection, "Deactivated", [key, edges, session_handle](const dbus::Signal& s) {
    if (!is_our_shortcut(s, session_handle)) return;
    std::lock_guard g(key->m);
    // A Deactivated that follows a release by the watchdog finds no press and sends nothing, so
    // presses and releases on the channel alternate.
    if (key->pressed) {
      key->pressed = false;
      (void)edges.send(HotkeyEdge::Release);
    }
  });
  if (!deactivated) return "watch Deactivated: " + deactivated.error();

  while (true) {
    // Every queued request is answered before the next dispatch.
    if (auto request = requests.try_recv()) {
      serve_configure_request(connection, session_handle, std::move(*request), timing);
      continue;
    }
    // Once both watches stand, a failed dispatch is the loop's only way out. The slice bounds how
    // long a configure request or an overdue release waits while the bus is quiet.
    if (auto got = connection.dispatch(timing.loop_slice); !got) return "portal message loop: " + got.error();
    // The release watchdog: a portal that only repeats Activated while the key is held, and
    // never says Deactivated, still ends the press.
    bool release = false;
    {
      std::lock_guard g(key->m);
      // Checked after the dispatch, so that repeats which have just arrived count first. With the
      // defaults, a last Activated at 0 ms is overdue from 700 ms and is noticed at the next
      // check, about 750 ms at the latest when the dispatch keeps to its 50 ms slice.
      if (key->pressed && dbus::Clock::now() - key->last_activated >= timing.release_after) {
        key->pressed = false;
        release = true;
      }
    }
    if (release) (void)edges.send(HotkeyEdge::Release);
  }
}

void serve_configure_request(const dbus::Connection& connection, const std::string& session_handle,
                             ConfigureRequest request, const PortalTiming& timing) {
  (void)request.reply.send(ask_for_configuration(connection, session_handle, timing));
}

std::optional<rt::Sender<ConfigureRequest>> configure_sender() {
  std::lock_guard g(configure_lock);
  // Handing out a copy lets the caller send and wait without holding the lock, which the session's
  // thread needs to empty the slot.
  return configure_slot;
}

// ----- configure_hotkey --------------------------------------------------------------------------

Result<void> request_portal_configuration(const PortalTiming& timing) {
  auto sender = configure_sender();
  if (!sender) return fail(t("hotkey.not_bound"));
  auto [reply_tx, reply_rx] = rt::oneshot<Result<void>>();
  // The loop can end between the copy above and this send, so an existing sender does not yet mean
  // that somebody reads the queue.
  if (!sender->send(ConfigureRequest{std::move(reply_tx)}))
    return fail("the portal shortcuts loop has ended");
  // Given up before the wait, so that this caller does not keep the request channel open on the
  // sending side while it blocks.
  sender.reset();
  // Running out of time does not withdraw the request: the loop may still serve it and the dialog
  // may open after the failure was reported. The late reply is then ignored.
  auto reply = reply_rx.recv_blocking(timing.configure_wait);
  if (!reply) {
    return fail(reply.error() == rt::RecvError::timed_out ? "no answer from the portal shortcuts loop: timed out"
                                                          : "the portal shortcuts loop dropped the request");
  }
  // What the loop answered, including its own error text, goes back unchanged.
  return *reply;
}

// The timing is taken by value because the coroutine suspends; a reference could point at an
// object that is gone when it resumes.
asio::awaitable<commands::Answer> configure_hotkey(PortalTiming timing) {
  // Checked before anything is queued: on another route there is no portal session to ask, and the
  // page gets the hint at once.
  if (current_hotkey_route() != HotkeyRoute::Portal) co_return fail(t("hotkey.system_hint"));
  // The wait of up to configure_wait belongs on the blocking pool, never on a runtime thread.
  std::function<Result<void>()> job = [timing] { return request_portal_configuration(timing); };
  auto done = co_await rt::run_blocking(std::move(job));
  std::string cause;
  // There are two layers of failure: the outer result says whether the job ran to its end on the
  // pool, the inner one what the loop answered. Both end in the same translated command error,
  // with their text as the cause.
  if (!done) cause = done.error().text;
  else if (!*done) cause = done->error();
  else co_return json::Ordered(nullptr);
  co_return fail(commands::report_command_error("hotkey.failed", cause));
}

void register_portal_commands() {
  // The command uses neither the app nor the arguments the page sends, and runs with the default
  // timings.
  commands::register_async("configure_hotkey", [](shell::App, json::Sorted) { return configure_hotkey(); });
}

}  // namespace vellamor
