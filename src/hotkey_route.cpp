#include "hotkey_route.h"

#include <memory>
#include <mutex>

#include "i18n.h"
#include "platform/runtime.h"
#include "settings.h"

namespace vellamor {

namespace {

// Each held only to read or write its value, never while another talk-key lock is taken.
std::mutex override_lock;
std::optional<HotkeyRoute> route_override;
std::mutex description_lock;
std::string trigger_description;

}  // namespace

std::string_view route_name(HotkeyRoute route) {
  switch (route) {
    case HotkeyRoute::Native: return "native";
    case HotkeyRoute::Portal: return "portal";
    case HotkeyRoute::Device: return "device";
    case HotkeyRoute::Manual: return "manual";
  }
  return "manual";
}

HotkeyRoute detect_hotkey_route(const RouteTiming& timing) {
  if (is_x11_session()) return HotkeyRoute::Native;
  const auto deadline = std::chrono::steady_clock::now() + timing.talk_key_wait;
  auto [tx, rx] = rt::oneshot<bool>();
  // The probe may outlive our wait (a bus that is slow to connect); it then answers into a
  // channel nobody reads and ends on its own.
  auto sender = std::make_shared<rt::OneshotSender<bool>>(std::move(tx));
  auto started = spawn_detached([sender, reply_timeout = timing.introspect_timeout] {
    auto xml = introspect_desktop_portal(reply_timeout);
    sender->send(xml && xml->find("org.freedesktop.portal.GlobalShortcuts") != std::string::npos);
  });
  // Without a thread for the probe nobody can ask the portal: the keyboard devices remain.
  if (!started) return HotkeyRoute::Device;
  sender.reset();  // the probe holds the only sender: its end without an answer closes the channel
  auto answer = rx.recv_blocking(std::max(deadline - std::chrono::steady_clock::now(), rt::Duration::zero()));
  return answer && *answer ? HotkeyRoute::Portal : HotkeyRoute::Device;
}

HotkeyRoute detected_hotkey_route() {
  static const HotkeyRoute route = detect_hotkey_route();
  return route;
}

HotkeyRoute current_hotkey_route() {
  {
    std::lock_guard g(override_lock);
    if (route_override) return *route_override;
  }
  return detected_hotkey_route();
}

bool fall_back_to_manual_route() {
  std::lock_guard g(override_lock);
  if (route_override == HotkeyRoute::Manual) return false;
  route_override = HotkeyRoute::Manual;
  return true;
}

std::string portal_trigger_description() {
  std::lock_guard g(description_lock);
  return trigger_description;
}

void set_portal_trigger_description(std::string text) {
  std::lock_guard g(description_lock);
  trigger_description = std::move(text);
}

std::string hotkey_label() {
  if (current_hotkey_route() != HotkeyRoute::Portal) return load_settings().hotkey;
  std::string description = portal_trigger_description();
  return description.empty() ? t("hotkey.not_bound") : description;
}

#ifdef VELLAMOR_TESTING
void set_route_override_for_tests(std::optional<HotkeyRoute> route) {
  std::lock_guard g(override_lock);
  route_override = route;
}
#endif

}  // namespace vellamor
