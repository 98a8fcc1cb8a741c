/*
 * Changes the configured hotkey and reports its state along the route that current_hotkey_route
 * picks. set_hotkey parses and screens the key, then passes it to the native or the device change;
 * the portal and manual routes refuse with a hint. Both changes register the new key, then store
 * it, and let the old one go last, so that a failed store leaves the old key registered.
 * hotkey_status gives an answer of the same shape for every route.
 */
#include "hotkey_commands.h"

#include "common.h"
#include "device_hotkey.h"
#include "hotkey_route.h"
#include "i18n.h"
#include "launcher_path.h"
#include "log.h"
#include "platform/x11_grabs.h"
#include "settings_window.h"
#include "talk_key.h"
#include "tray.h"

namespace vellamor {

namespace {

Result<void> unregister_hotkey(const ParsedHotkey& hotkey) { return x11::global_shortcuts().unregister_shortcut(hotkey); }

// The native route's change, under the configured hotkey's lock from the first read to the
// store, so that the handler compares the events of a change with the key it leaves behind.
Result<void> change_native_hotkey(const ParsedHotkey& next, const std::string& raw) {
  auto held = configured_hotkey().lock();
  // After an earlier holder failed, the stored key can't be relied on to say what to release, so
  // nothing is touched.
  if (held.broken()) return fail("configured hotkey: an earlier holder failed");
  const Settings settings = load_settings();
  const ParsedHotkey old = *held;
  auto& registrar = x11::global_shortcuts();
  const bool old_registered = registrar.is_registered(old);
  // The same key that is not registered goes on, so choosing it again retries the grab.
  if (next == old && old_registered) return {};  // nothing to grab, release or write
  TRY(registrar.register_shortcut(next));
  // If the store fails, the new key is released again, and an error from that release is appended
  // to the write error.
  if (auto written = save_hotkey_setting(settings, raw, true); !written)
    return fail(join_errors(written.error(), unregister_hotkey(next)));
  if (old_registered && old != next) {
    // When the old key can't be released, the change is rolled back: the settings read at the
    // start are written again and the new key is released. The configured hotkey has not been
    // assigned yet, so it still names the old key.
    if (auto released = unregister_hotkey(old); !released) {
      std::string cause = join_errors(released.error(), save_hotkey_setting(settings, raw, false));
      return fail(join_errors(std::move(cause), unregister_hotkey(next)));
    }
  }
  *held = next;
  return {};
}

// The device route's change: under the route's lock the new key is registered with the running
// listener, stored, and the old one let go; the configured hotkey follows after that lock.
Result<void> change_device_hotkey(const ParsedHotkey& next, const std::string& raw) {
  Settings settings = load_settings();
  settings.hotkey = raw;
  {
    auto state = device_hotkey_state().lock();
    if (state->held) return fail("Release the recording shortcut before changing it");
    if (!state->listener) return fail(state->problem);
    // The listener takes its own form of the key, so the text is parsed again here, before
    // anything is registered or written.
    const DeviceHotkey key = TRY(parse_device_hotkey(raw));
    keyboard::Listener& listener = *state->listener->handle;
    const std::uint32_t id = TRY(listener.register_hotkey(key));
    // The old id is still registered at this point, so withdrawing the new one is enough to undo
    // the change. The result of that is dropped and the write error is reported.
    if (auto written = write_settings(settings); !written) {
      (void)listener.unregister_hotkey(id);
      return fail(written.error());
    }
    TRY(listener.unregister_hotkey(state->listener->hotkey_id));
    // The next change releases the key by this id, so it must follow the registration.
    state->listener->hotkey_id = id;
  }
  *configured_hotkey().lock() = next;
  return {};
}

json::Ordered status_answer(std::string command, std::string detail, std::string display, bool keyboard_help,
                            std::string route) {
  // Keys in byte order, as every assembled answer.
  json::Ordered out;
  out["command"] = std::move(command);
  out["detail"] = std::move(detail);
  out["display"] = std::move(display);
  out["keyboard_help"] = keyboard_help;
  out["route"] = std::move(route);
  return out;
}

}  // namespace

// Appends the second error only if there is one: "a" with a failure "b" gives "a; b", with a
// success just "a".
std::string join_errors(std::string first, const Result<void>& second) {
  if (second) return first;
  return first + "; " + second.error();
}

// With use_new false the given settings are written unchanged, which is how a rollback restores
// the old key. The caller's settings are never altered, so they stay usable for that.
Result<void> save_hotkey_setting(const Settings& settings, const std::string& text, bool use_new) {
  Settings copy = settings;
  if (use_new) copy.hotkey = text;
  return write_settings(copy);
}

commands::Answer set_hotkey(shell::App& app, const std::string& raw) {
  auto parsed = parse_hotkey(raw);
  if (!parsed) return fail(t_with("error.hotkey_unparsable", "raw", raw));
  // Checked before the route, so an unparsable or protected key gets its own message on every
  // route.
  if (is_protected(*parsed)) return fail(t("hotkey.protected"));
  switch (current_hotkey_route()) {
    case HotkeyRoute::Portal:
    case HotkeyRoute::Manual:
      return fail(t("hotkey.system_hint"));
    case HotkeyRoute::Device:
      if (auto changed = change_device_hotkey(*parsed, raw); !changed)
        return fail(commands::report_command_error("hotkey.failed", changed.error()));
      notify_hotkey_changed(app);
      return json::Ordered(nullptr);
    case HotkeyRoute::Native:
      break;
  }
  if (auto changed = change_native_hotkey(*parsed, raw); !changed) {
    // Searched for anywhere in the text, because the cause may arrive with other errors joined to
    // it.
    if (changed.error().find(x11::kHotkeyTaken) != std::string::npos) {
      log_line("hotkey.taken: " + changed.error());
      return fail(t_with("hotkey.taken", "key", raw));
    }
    return fail(commands::report_command_error("hotkey.failed", changed.error()));
  }
  // Clears the earlier failure, which hotkey_status would otherwise show again if the key were
  // later found unregistered.
  set_registration_error(std::nullopt);
  retitle_tray(app);
  return json::Ordered(nullptr);
}

std::string manual_toggle_command() {
  auto path = launcher_path();
  if (!path) return "";
  std::string text = lossy_utf8(path->native());
  std::string quoted;
  for (char c : text) {
    // A single quote can't stand inside a single-quoted shell word, so the word is closed, an
    // escaped quote added and the word reopened: /opt/it's/app becomes '/opt/it'\''s/app' toggle.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return "'" + quoted + "' toggle";
}

json::Ordered hotkey_status() {
  std::string display, detail, command;
  bool keyboard_help = false;
  switch (current_hotkey_route()) {
    case HotkeyRoute::Native: {
      auto held = configured_hotkey().lock();
      // The broken check comes first, so the key is not read from a lock whose earlier holder
      // failed.
      if (!held.broken() && x11::global_shortcuts().is_registered(*held)) {
        display = load_settings().hotkey;
      } else {
        detail = registration_error().value_or(t("hotkey.not_bound"));
      }
      break;
    }
    case HotkeyRoute::Portal:
      display = portal_trigger_description();
      break;
    case HotkeyRoute::Device:
      display = load_settings().hotkey;
      // Missing access is tested first because only that case turns on the keyboard help; another
      // listener problem sets the detail alone.
      if (keyboard_access_missing()) {
        detail = t("hotkey.device_no_access");
        keyboard_help = true;
      } else if (device_hotkey_problem()) {  // not listening, whatever the reason
        detail = t("hotkey.device_unavailable");
      }
      break;
    case HotkeyRoute::Manual:
      display = t("hotkey.system_managed");
      detail = t("hotkey.manual_banner");
      command = manual_toggle_command();
      break;
  }
  return status_answer(std::move(command), std::move(detail), std::move(display), keyboard_help,
                       std::string(route_name(current_hotkey_route())));
}

void notify_hotkey_changed(shell::App& app) {
  eval_in_settings_window(app, "window.dispatchEvent(new Event('hotkey-changed'))");
  retitle_tray(app);
}

}  // namespace vellamor
