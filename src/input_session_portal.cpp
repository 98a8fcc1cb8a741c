// The RemoteDesktop portal session and its restore token.
#include "input_session_portal.h"

#include <cinttypes>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

#include "log.h"
#include "platform/dbus.h"
#include "platform/files.h"
#include "platform/runtime.h"
#include "settings.h"

namespace vellamor {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kSession = "org.freedesktop.portal.Session";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr std::uint32_t kKeyboardOnly = 1;
constexpr std::uint32_t kPersistUntilRevoked = 2;
constexpr std::uint32_t kLowestEisVersion = 2;

// How long one blocking look at the bus lasts before the runtime gets the thread back for its
// timers (the deadlines). Short enough that a deadline is noticed promptly, long enough that a
// wait is not a busy loop.
constexpr dbus::Duration kSlice = std::chrono::milliseconds(10);
// The reply timeout of the portal's methods; the open's own deadline is the one that counts.
constexpr dbus::Duration kMethodReplyTimeout = std::chrono::seconds(120);
constexpr dbus::Duration kCloseReplySlack = std::chrono::seconds(5);

// The portal client's one connection, made on first use and kept: sessions live on it. Only the
// input runtime's single thread touches it. A connection that the bus dropped is replaced.
std::optional<dbus::Connection>& kept_bus() {
  static std::optional<dbus::Connection> bus;
  return bus;
}

Result<const dbus::Connection*> portal_bus() {
  auto& bus = kept_bus();
  if (!bus || !bus->connected()) bus = TRY(dbus::Connection::session());
  return &*bus;
}

std::string new_token() {
  static std::mt19937_64 random{std::random_device{}()};
  char text[32];
  std::snprintf(text, sizeof text, "vellamor_%016" PRIx64, static_cast<std::uint64_t>(random()));
  return text;
}

// The object a request with `token` answers on: the sender's unique name without its colon and
// with its dots made underscores.
std::string request_path(const dbus::Connection& bus, const std::string& token) {
  std::string sender = bus.unique_name();
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

asio::awaitable<void> yield_to_timers() { co_await rt::sleep(rt::Duration::zero()); }

asio::awaitable<Result<dbus::Args>> await_reply(dbus::PendingCall& call) {
  for (;;) {
    if (auto r = call.wait(dbus::Clock::now() + kSlice)) co_return std::move(*r);
    co_await yield_to_timers();
  }
}

asio::awaitable<Result<dbus::Args>> call_portal(const dbus::Connection& bus, std::string path, std::string interface,
                                                std::string member, dbus::Args args, dbus::Duration reply_timeout) {
  auto started = bus.start_call({kPortalName, std::move(path), std::move(interface), std::move(member), std::move(args)},
                                reply_timeout);
  if (!started) co_return fail(started.error());
  co_return co_await await_reply(*started);
}

struct Answer {
  std::uint32_t code = 0;
  dbus::VarDict results;
};

Result<Answer> read_response(const dbus::Signal& s) {
  TRY(dbus::expect_signature(s.args, "ua{sv}"));
  Answer a{TRY(s.args[0].as_u32()), TRY(s.args[1].as_vardict())};
  if (a.code > 2) return fail("malformed answer: response code " + std::to_string(a.code));
  return a;
}

std::string refusal(std::uint32_t code) {
  return code == 1 ? "the user cancelled (response 1)" : "the desktop ended the request (response 2)";
}

// The portal's request pattern: the Response signal is watched on the path that the handle
// token names before the method is called, so an answer that comes at once is not missed.
asio::awaitable<Result<Answer>> portal_request(const dbus::Connection& bus, std::string method, dbus::Args args,
                                               std::vector<std::pair<std::string, dbus::Value>> options) {
  const std::string token = new_token();
  options.emplace_back("handle_token", dbus::str(token));
  args.push_back(dbus::vardict(std::move(options)));
  std::optional<Result<Answer>> answer;
  auto watch = bus.watch({kPortalName, kRequest, "Response", request_path(bus, token)},
                         [&answer](const dbus::Signal& s) {
                           if (!answer) answer = read_response(s);
                         });
  if (!watch) co_return fail(watch.error());
  auto calling = call_portal(bus, kPortalPath, kRemoteDesktop, std::move(method), std::move(args), kMethodReplyTimeout);
  auto reply = co_await std::move(calling);
  if (!reply) co_return fail(reply.error());
  while (!answer) {
    auto got = bus.dispatch(kSlice);
    if (!got) co_return fail(got.error());
    if (!answer) co_await yield_to_timers();
  }
  co_return std::move(*answer);
}

Result<std::string> session_handle(const dbus::VarDict& results) {
  const dbus::Value* handle = dbus::find(results, "session_handle");
  if (!handle) return fail("the answer named no session");
  if (auto path = handle->as_object_path()) return *path;
  return handle->as_string();
}

}  // namespace

std::string seconds_text(PortalClock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

std::optional<std::filesystem::path> token_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "input-session-token";
}

std::optional<std::string> read_restore_token() {
  auto path = token_path();
  if (!path) return std::nullopt;
  std::string text;
  if (files::read_file(*path, text, files::kSmallStateFileReadLimit) != files::ReadOutcome::Ok || !is_valid_utf8(text))
    return std::nullopt;
  auto token = trim_white_space(text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

void store_restore_token(std::string_view token) {
  auto path = token_path();
  if (!path) return;
  (void)files::create_private_directories(path->parent_path());
  if (auto written = files::write_private_file(*path, token); !written)
    log_line("could not keep the input token: " + written.error());
}

void remove_restore_token() {
  auto path = token_path();
  if (!path) return;
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
}

asio::awaitable<Result<RemoteDesktop>> remote_desktop_session(std::optional<PortalSession>& created) {
  auto bus_made = portal_bus();
  if (!bus_made) co_return fail("no remote desktop portal: " + bus_made.error());
  const dbus::Connection& bus = **bus_made;

  // (Awaited operations are named locals first: g++ 12 mishandles temporaries inside co_await.)
  auto get_version = call_portal(bus, kPortalPath, kProperties, "Get", {dbus::str(kRemoteDesktop), dbus::str("version")},
                                 kMethodReplyTimeout);
  auto version_reply = co_await std::move(get_version);
  auto version = [&]() -> Result<std::uint32_t> {
    auto args = TRY(std::move(version_reply));
    TRY(dbus::expect_signature(args, "v"));
    return TRY(args[0].as_variant()).as_u32();
  }();
  if (!version) co_return fail("no remote desktop portal: " + version.error());

  auto create = portal_request(bus, "CreateSession", {}, {{"session_handle_token", dbus::str(new_token())}});
  auto made = co_await std::move(create);
  if (made && made->code != 0) made = fail(refusal(made->code));
  auto handle = made ? session_handle(made->results) : fail(made.error());
  if (!handle) co_return fail("the desktop refused an input session: " + handle.error());
  created = PortalSession{*handle};
  const auto session = dbus::object_path(*handle);

  // Read on every open, after the session exists: a token the user revoked meanwhile is gone.
  const auto token = read_restore_token();
  std::vector<std::pair<std::string, dbus::Value>> select = {{"types", dbus::u32(kKeyboardOnly)},
                                                             {"persist_mode", dbus::u32(kPersistUntilRevoked)}};
  if (token) select.emplace_back("restore_token", dbus::str(*token));
  // Only the call and the wait can fail this step; what the answer says is not looked at.
  auto select_devices = portal_request(bus, "SelectDevices", {session}, std::move(select));
  auto selected = co_await std::move(select_devices);
  if (!selected) co_return fail("selecting a keyboard: " + selected.error());

  auto start = portal_request(bus, "Start", {session, dbus::str("")}, {});
  auto started = co_await std::move(start);
  if (!started) co_return fail("starting the input session: " + started.error());
  if (started->code != 0) {
    if (token) remove_restore_token();
    co_return fail("the desktop did not grant input access: " + refusal(started->code));
  }
  if (const dbus::Value* granted = dbus::find(started->results, "restore_token"))
    if (auto text = granted->as_string()) store_restore_token(*text);

  if (*version < kLowestEisVersion)
    co_return fail("connecting to the input server: the portal's RemoteDesktop interface is version " +
                   std::to_string(*version) + ", ConnectToEIS needs " + std::to_string(kLowestEisVersion));
  if (!bus.can_pass_fds()) co_return fail("connecting to the input server: this bus connection cannot carry descriptors");
  auto connect = call_portal(bus, kPortalPath, kRemoteDesktop, "ConnectToEIS", {session, dbus::vardict({})},
                             kMethodReplyTimeout);
  auto connected = co_await std::move(connect);
  auto eis = [&]() -> Result<UniqueFd> {
    auto args = TRY(std::move(connected));
    TRY(dbus::expect_signature(args, "h"));
    auto fd = TRY(args[0].as_fd());
    return UniqueFd(fd.take());
  }();
  if (!eis) co_return fail("connecting to the input server: " + eis.error());

  RemoteDesktop out{std::move(*created), std::move(*eis)};
  created.reset();
  co_return out;
}

asio::awaitable<Result<RemoteDesktop>> open_remote_desktop(RemoteDesktopTiming timing) {
  std::optional<PortalSession> created;
  auto steps = remote_desktop_session(created);
  auto in_time = co_await rt::timeout(timing.open_deadline, std::move(steps));
  Result<RemoteDesktop> out =
      in_time ? std::move(*in_time)
              : fail("the desktop never answered the request for an input session (" + seconds_text(timing.open_deadline) +
                     ")");
  if (!out && created) co_await close_remote_desktop(std::move(*created), timing);
  co_return out;
}

asio::awaitable<void> close_remote_desktop(PortalSession session, RemoteDesktopTiming timing) {
  auto bus = portal_bus();
  if (!bus) {
    log_line("input session close: " + bus.error());
    co_return;
  }
  // The call's own reply timeout lies beyond the deadline, so that a silent portal is reported
  // as such and not as the bus's timeout error.
  auto closing = call_portal(**bus, session.path, kSession, "Close", {}, timing.close_deadline + kCloseReplySlack);
  auto outcome = co_await rt::timeout(timing.close_deadline, std::move(closing));
  if (!outcome) log_line("input session close: no answer within " + seconds_text(timing.close_deadline));
  else if (!*outcome) log_line("input session close: " + outcome->error());
  else log_line("input session closed");
}

}  // namespace vellamor
