#include "report.h"

#include <cstdlib>

#include "auth.h"
#include "build_config.h"
#include "commands.h"
#include "history.h"
#include "hotkey_route.h"
#include "i18n.h"
#include "linux_launch.h"
#include "log.h"
#include "platform/files.h"
#include "settings.h"

namespace vellamor::report {

namespace {

// A variable's value, or empty when it is unset or not UTF-8.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return "";
  return v;
}

// The whole file, or nothing of it when it cannot be read. The log rotates at a megabyte, so a
// log file several times larger is not one this program wrote.
std::string file_bytes(const std::filesystem::path& path) {
  std::string out;
  if (files::read_file(path, out, 8 * kLogRotateBytes) != files::ReadOutcome::Ok) out.clear();
  return out;
}

// The first `max_chars` characters of well-formed UTF-8 (a character starts at every byte that
// is not a continuation byte).
std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

template <class J>
J diagnostics_json(const Diagnostics& d) {
  J o = J::object();
  o["app_version"] = d.app_version;
  o["platform"] = d.platform;
  o["hotkey_route"] = d.hotkey_route;
  o["session_type"] = d.session_type;
  o["desktop"] = d.desktop;
  o["hotkey"] = d.hotkey;
  o["target_language"] = d.target_language;
  o["server_max_input_seconds"] = d.server_max_input_seconds ? J(*d.server_max_input_seconds) : J(nullptr);
  o["commit_ime"] = d.commit_ime;
  o["history_retention"] = d.history_retention;
  o["history_count"] = d.history_count;
  o["autostart"] = d.autostart;
  o["signed_in"] = d.signed_in;
  o["updater_configured"] = d.updater_configured;
  o["accessibility_trusted"] = d.accessibility_trusted;
  return o;
}

std::string failure_line(const ApiError& e) {
  return "diagnostic report failed: code " + std::to_string(e.code) + " http " + std::to_string(e.status) + " " +
         e.message;
}

}  // namespace

Diagnostics collect_diagnostics() {
  const Settings settings = load_settings();
  Diagnostics d;
  d.app_version = build::kVersion;
  d.platform = "linux";
  d.hotkey_route = std::string(route_name(current_hotkey_route()));
  d.session_type = env_text("XDG_SESSION_TYPE");
  d.desktop = env_text("XDG_CURRENT_DESKTOP");
  d.hotkey = settings.hotkey;
  d.target_language = settings.target_language;
  if (auto limit = load_recording_limit(); limit.known) d.server_max_input_seconds = limit.seconds;
  d.commit_ime = settings.commit_ime;
  d.history_retention = std::string(retention_name(settings.history_retention));
  d.history_count = load_history().size();
  d.autostart = autostart_enabled();
  d.signed_in = auth::current_session().has_value();
  return d;
}

json::Ordered diagnostics_to_json(const Diagnostics& d) { return diagnostics_json<json::Ordered>(d); }

Result<ReportReceipt> report_receipt_from_json(const json::Sorted& data) {
  if (!data.is_object()) return fail("not an object");
  return ReportReceipt{TRY(json::required_member<std::string>(data, "report_code", json::as_string<json::Sorted>))};
}

std::string log_tail(const std::optional<std::filesystem::path>& log) {
  if (!log) return "";
  std::filesystem::path rotated = *log;
  rotated += ".1";
  std::string joined = file_bytes(rotated) + file_bytes(*log);
  std::string_view kept = joined;
  if (kept.size() > REPORT_LOG_MAX_BYTES) {
    kept.remove_prefix(kept.size() - REPORT_LOG_MAX_BYTES);
    // Start at a whole line where the cut fell inside one; a window without any line feed is
    // one long line and goes as it is.
    if (auto lf = kept.find('\n'); lf != std::string_view::npos) kept.remove_prefix(lf + 1);
  }
  return lossy_utf8(kept);
}

std::string report_note(std::string_view note) {
  return std::string(first_chars(trim_white_space(note), REPORT_NOTE_MAX_CHARS));
}

json::Sorted report_body(const Diagnostics& environment, std::string log, std::string note) {
  json::Sorted body = json::Sorted::object();
  body["platform"] = "linux";
  body["app_version"] = build::kVersion;
  body["build"] = build::kBuildId;
  body["environment"] = diagnostics_json<json::Sorted>(environment);
  body["log"] = std::move(log);
  body["note"] = std::move(note);
  return body;
}

ApiResult<ReportReceipt> post_diagnostic_report(const std::optional<auth::Session>& session, const json::Sorted& body,
                                                const ReportTiming& timing) {
  auto request = http::json_post(api_url("/api/v1/diagnostic-reports"), json::dump(body));
  if (session) request.headers = session_headers(*session);
  auto answer = TRY(call_service(timing.request_limit, std::move(request), "diagnostic report request: "));
  return read_envelope_as<ReportReceipt>("diagnostic report", std::move(answer), report_receipt_from_json);
}

Result<json::Ordered> send_diagnostic_report(std::string_view note, const ReportTiming& timing) {
  // Logged first and the log read afterwards, so that the tail normally ends with this line.
  log_line("diagnostic report: sending");
  const Diagnostics environment = collect_diagnostics();
  const json::Sorted body = report_body(environment, log_tail(log_path()), report_note(note));

  const auto session = auth::current_session();
  auto sent = post_diagnostic_report(session, body, timing);
  if (!sent && sent.error().kind == ErrorKind::Reauthenticate && session) {
    // The report still matters without the account; the stored session is left alone.
    log_line("diagnostic report: session refused, sending without it");
    sent = post_diagnostic_report(std::nullopt, body, timing);
  }
  if (!sent) {
    log_line(failure_line(sent.error()));
    return fail(t(error_key(sent.error())));
  }
  log_line("diagnostic report: sent as " + sent->report_code);
  return json::Ordered(sent->report_code);
}

void register_commands() {
  commands::register_blocking("send_diagnostic_report", [](shell::App&, const json::Sorted& args) -> commands::Answer {
    auto note = TRY(commands::arg_string(args, "send_diagnostic_report", "note"));
    return send_diagnostic_report(note);
  });
}

}  // namespace vellamor::report
