/*
 * Turns a failed service call into the one message key the user sees. A numeric service code is
 * looked up in a fixed table to give a kind, and most kinds have a key of their own. The final
 * choice runs from the most specific source to the least: explicit key, kind, then HTTP status.
 */
#include "errcode.h"

namespace vellamor {

// The size is repeated in the header's declaration, so a new row changes both. With fewer rows
// than the size, the rest would be zero-filled, and code 0 would then match as Reauthenticate.
const std::array<ServerCode, 31> SERVER_CODES = {{
    {1040001, ErrorKind::FixRequest},
    {1040003, ErrorKind::FixClientContext},
    {1040004, ErrorKind::CorrectEmail},
    {1040005, ErrorKind::RequestNewCode},
    {1040102, ErrorKind::Reauthenticate},
    {1040103, ErrorKind::RestoreClientId},
    {1040104, ErrorKind::Reauthenticate},
    {1042902, ErrorKind::WaitBeforeRetry},
    {1042903, ErrorKind::RetryLater},
    {1050301, ErrorKind::RetryLater},
    {2050002, ErrorKind::RetryLater},
    {3040001, ErrorKind::Rerecord},
    {3040002, ErrorKind::ShortenRecording},
    {3040901, ErrorKind::CreateNewRequest},
    {3041301, ErrorKind::ShortenRecording},
    {3050001, ErrorKind::RetryLater},
    {3050201, ErrorKind::RetryOrRerecord},
    {3050202, ErrorKind::RetryLater},
    {3050203, ErrorKind::RetryLater},
    {3050204, ErrorKind::RetryLater},
    {3050205, ErrorKind::RetryLater},
    {3050206, ErrorKind::RetryLater},
    {3050207, ErrorKind::RetryLater},
    {3050301, ErrorKind::RetryLater},
    {3050302, ErrorKind::RetryLater},
    {6042901, ErrorKind::QuotaExhausted},
    {6050001, ErrorKind::RetryLater},
    {7040001, ErrorKind::FixRequest},
    {7041301, ErrorKind::FixRequest},
    {7042901, ErrorKind::WaitBeforeRetry},
    {8050301, ErrorKind::TestFault},
}};

ErrorKind server_error_kind(std::int32_t code) {
  // Both sides are compared as 64-bit signed values, so a negative code matches no row instead of
  // wrapping to a large unsigned one.
  for (const auto& row : SERVER_CODES)
    if (static_cast<std::int64_t>(row.code) == code) return row.kind;
  return ErrorKind::Http;
}

std::optional<std::string> kind_key(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Reauthenticate: return "error.reauthenticate";
    case ErrorKind::QuotaExhausted: return "error.quota_exhausted";
    case ErrorKind::RestoreClientId: return "error.restore_client_id";
    case ErrorKind::Rerecord: return "error.rerecord";
    case ErrorKind::ShortenRecording: return "error.shorten_recording";
    case ErrorKind::RetryOrRerecord: return "error.retry_or_rerecord";
    case ErrorKind::RetryLater: return "error.retry_later";
    case ErrorKind::WaitBeforeRetry: return "error.wait_before_retry";
    case ErrorKind::RequestNewCode: return "error.request_new_code";
    case ErrorKind::CorrectEmail: return "error.correct_email";
    case ErrorKind::FixRequest: return "error.fix_request";
    case ErrorKind::FixClientContext: return "error.fix_client_context";
    case ErrorKind::CreateNewRequest: return "error.create_new_request";
    case ErrorKind::TestFault: return "error.test_fault";
    case ErrorKind::Http: break;
  }
  return std::nullopt;
}

// Status stays 0 here, which alone would read as a network failure; error_key returns the explicit
// key before it gets that far.
ApiError api_error_with_key(std::string key, std::string message) {
  return ApiError{std::move(message), std::move(key), 0, 0, ErrorKind::Http};
}

std::string error_key(const ApiError& error) {
  if (error.key) return *error.key;
  // A known kind outranks the status: RetryLater with status 502 gives error.retry_later, while
  // Http with 502 falls through to error.upstream.
  if (auto key = kind_key(error.kind)) return *key;
  std::uint16_t s = error.status;
  if (s == 0) return "error.network";
  if (s >= 400 && s <= 499) return "error.bad_request";
  // 502 and 503 are tested before the 5xx range, which would otherwise take them.
  if (s == 502) return "error.upstream";
  if (s == 503) return "error.unavailable";
  if (s >= 500 && s <= 599) return "error.server";
  // Reached by statuses outside 400 to 599, such as 302.
  return "error.generic";
}

}  // namespace vellamor
