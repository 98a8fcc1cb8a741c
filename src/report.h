#pragma once
// The diagnostic report: the user's note, the recent log and a description of the program's
// environment, sent to the service, which answers with a report code. Never audio, never
// dictated text. The same description (`Diagnostics`) is what the diagnostics export writes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api.h"
#include "common.h"
#include "errcode.h"
#include "platform/json.h"
#include "session_record.h"

namespace vellamor::report {

// A snapshot of the program's environment, made anew for every report or export.
struct Diagnostics {
  std::string app_version;
  std::string platform;
  std::string hotkey_route;
  std::string session_type;
  std::string desktop;
  std::string hotkey;
  std::string target_language;
  std::optional<std::uint32_t> server_max_input_seconds;  // none while no limit is known
  bool commit_ime = false;
  std::string history_retention;
  std::uint64_t history_count = 0;
  bool autostart = false;  // an autostart entry exists on disk (not the setting)
  bool signed_in = false;
  bool updater_configured = false;
  bool accessibility_trusted = true;
};

// Reads the settings, the route, the session's environment, the recording limit, the history,
// the autostart entry and the sign-in. Never fails: every source has a fallback.
Diagnostics collect_diagnostics();

// The record in its field order, as the export writes it.
json::Ordered diagnostics_to_json(const Diagnostics& d);

// The `data` of the service's answer.
struct ReportReceipt {
  std::string report_code;
};
Result<ReportReceipt> report_receipt_from_json(const json::Sorted& data);

inline constexpr std::size_t REPORT_LOG_MAX_BYTES = 655360;
inline constexpr std::size_t REPORT_NOTE_MAX_CHARS = 2000;

// The whole-request limit of a report. The default is the product's; tests pass shorter ones.
struct ReportTiming {
  std::chrono::milliseconds request_limit = std::chrono::seconds(60);
};
inline constexpr ReportTiming kReportTiming{};

// The log tail for the log file `log` (none: empty): its rotated ".1" file and the file itself
// joined, at most the last REPORT_LOG_MAX_BYTES of them starting after a line feed where the cut
// falls inside, as text with U+FFFD for every ill-formed byte sequence.
std::string log_tail(const std::optional<std::filesystem::path>& log);

// The note as sent: trimmed, at most REPORT_NOTE_MAX_CHARS characters.
std::string report_note(std::string_view note);

// The report's body: platform, version and build, the environment, the log tail and the note
// (members in byte order of their keys, as every body built member by member).
json::Sorted report_body(const Diagnostics& environment, std::string log, std::string note);

// POST /api/v1/diagnostic-reports; with a sign-in record the request carries its headers.
ApiResult<ReportReceipt> post_diagnostic_report(const std::optional<auth::Session>& session, const json::Sorted& body,
                                                const ReportTiming& timing = kReportTiming);

// The body of the command: builds and sends a report, once more without the session's headers
// when the service refuses the session. The report code, or the translated failure text.
Result<json::Ordered> send_diagnostic_report(std::string_view note, const ReportTiming& timing = kReportTiming);

// Adds `send_diagnostic_report` to the command table (async, blocking pool).
void register_commands();

}  // namespace vellamor::report
