#pragma once
// How a failed service call is described and which message key the user finally sees: the
// error value `ApiError`, the table of the service's numeric codes and the choice of the key.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vellamor {

enum class ErrorKind : std::uint8_t {
  Reauthenticate = 0,
  QuotaExhausted = 1,
  RestoreClientId = 2,
  Rerecord = 3,
  ShortenRecording = 4,
  RetryOrRerecord = 5,
  RetryLater = 6,
  WaitBeforeRetry = 7,
  RequestNewCode = 8,
  CorrectEmail = 9,
  FixRequest = 10,
  FixClientContext = 11,
  CreateNewRequest = 12,
  TestFault = 13,
  Http = 14,
};

struct ServerCode {
  std::uint32_t code;
  ErrorKind kind;
};

// The service's error codes and their kinds, searched from the first row.
extern const std::array<ServerCode, 31> SERVER_CODES;

// The kind of a service code; Http when the table does not know it.
ErrorKind server_error_kind(std::int32_t code);

// The message key of a kind (Http has none: the HTTP status decides).
std::optional<std::string> kind_key(ErrorKind kind);

struct ApiError {
  std::string message;              // for the log; never shown as it is
  std::optional<std::string> key;   // an explicit key decides the message key
  std::int32_t code = 0;            // the service's code from the envelope; 0 when none
  std::uint16_t status = 0;         // HTTP status; 0 when no answer arrived
  ErrorKind kind = ErrorKind::Http;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// A failure without an answer from the service (shows `error.network`).
inline ApiError transport_error(std::string message) { return ApiError{std::move(message), std::nullopt, 0, 0, ErrorKind::Http}; }

// A local failure that must reach the user with `key`.
ApiError api_error_with_key(std::string key, std::string message);

// The message key to show for a failed call.
std::string error_key(const ApiError& error);

}  // namespace vellamor
