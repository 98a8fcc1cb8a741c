#pragma once
// The RemoteDesktop session of the desktop portal that hands the program its EI socket: opened
// for the keyboard alone, its restore token kept in `input-session-token` so that later sessions
// are granted without asking the user again, and closed when it is no longer wanted.
//
// The open and the close are coroutines for the input runtime (input_session_injector.h), which
// the injection thread drives; one open or close runs at a time, so nothing here locks. Every
// portal call of the process goes over one session-bus connection, made on first use and kept.

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common.h"
#include "platform/fd.h"

namespace vellamor {

using PortalClock = std::chrono::steady_clock;

// The open's and the close's deadlines. The defaults are the product's; tests pass shorter ones.
struct RemoteDesktopTiming {
  PortalClock::duration open_deadline = std::chrono::seconds(90);
  PortalClock::duration close_deadline = std::chrono::seconds(2);
};
inline constexpr RemoteDesktopTiming kRemoteDesktopTiming{};

// An open RemoteDesktop session: its object path on the portal connection. Letting it go without
// `close_remote_desktop` tells the portal nothing.
struct PortalSession {
  std::string path;
};

// What a successful open hands over: the session and the EI socket, which the caller closes.
struct RemoteDesktop {
  PortalSession session;
  UniqueFd eis;
};

// The whole open under the open deadline. The failure is one line: the failed step's prefix and
// the cause. When a session was created and the open then fails (or the deadline passes), that
// session is closed (bounded and logged as `close_remote_desktop` does) before the failure is
// returned, so that no granted session stays alive on the connection.
asio::awaitable<Result<RemoteDesktop>> open_remote_desktop(RemoteDesktopTiming timing = kRemoteDesktopTiming);

// The steps of the open without the deadline. A session that CreateSession made is put into
// `created` at once and stays there unless the open succeeds (it then moves into the result); the
// caller closes what is left there.
asio::awaitable<Result<RemoteDesktop>> remote_desktop_session(std::optional<PortalSession>& created);

// Calls Close on the session, bounded by the close deadline, and logs the outcome: "input
// session closed", "input session close: " + cause, or "input session close: no answer within
// <n>s".
asio::awaitable<void> close_remote_desktop(PortalSession session, RemoteDesktopTiming timing = kRemoteDesktopTiming);

// A deadline as the failure and log texts name it: whole seconds and "s" ("90s").
std::string seconds_text(PortalClock::duration d);

// config_dir()/input-session-token, or nothing without a configuration directory.
std::optional<std::filesystem::path> token_path();

// The token as the next open sends it: the file's text trimmed of white space, or nothing for a
// missing, unreadable, non-UTF-8 or blank file (nothing is logged).
std::optional<std::string> read_restore_token();

// Replaces the file's content with the token; a failure is logged ("could not keep the input
// token: " + the system's text), never the token itself.
void store_restore_token(std::string_view token);

// Deletes the file; every failure is ignored.
void remove_restore_token();

}  // namespace vellamor
