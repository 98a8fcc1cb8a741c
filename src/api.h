#pragma once
// The frame of every exchange with the service: the origin, a fresh client per call, the
// authorised headers and the response `Envelope`. It knows nothing of the windows, the tray or
// the program's state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "errcode.h"
#include "platform/http.h"
#include "platform/json.h"
#include "session_record.h"

namespace vellamor {

// ---- the frame ----

// `API_BASE`: the service origin (no trailing slash, no path), a value of the build.
std::string api_base();
// `API_BASE` followed by the path (which begins with "/").
std::string api_url(std::string_view path);

#ifdef VELLAMOR_TESTING
// Points every call at another origin (a test's fake service); an empty text restores the build's.
void set_api_base_for_tests(std::string origin);
#endif

// Whole-request time limit of the sign-in and renewal calls.
inline constexpr std::chrono::seconds kApiCallLimit{180};

// A new HTTP client with the 180 s limit, or the client's error text.
Result<http::Client> api_client();

// An answer whose status and headers are in; its body is read by `read_envelope`.
struct HttpAnswer {
  http::Head head;
  http::Pending pending;
};

// Sends a request on a client and waits for the answer's head. No answer: an ApiError with
// `transport_text` followed by the client's error text, code 0, status 0.
ApiResult<HttpAnswer> send_request(http::Client client, http::Request request, std::string_view transport_text);

// Builds a client with `limit` and sends; a client that cannot be built gives its text alone.
ApiResult<HttpAnswer> call_service(std::chrono::milliseconds limit, http::Request request,
                                   std::string_view transport_text);

// Reads the answer's whole body as an `Envelope` whose `data` is read by `read_data` and gives
// that data, or the ApiError of the frame's rules.
using DataReader = std::function<Result<void>(const json::Sorted& data)>;
ApiResult<void> read_envelope(std::string_view label, HttpAnswer answer, const DataReader& read_data);

// Typed form: `read` turns the data member into T.
template <class T, class Read>
ApiResult<T> read_envelope_as(std::string_view label, HttpAnswer answer, Read read) {
  std::optional<T> out;
  auto r = read_envelope(label, std::move(answer), [&](const json::Sorted& data) -> Result<void> {
    auto v = read(data);
    if (!v) return fail(v.error());
    out.emplace(std::move(*v));
    return {};
  });
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(*out);
}

// The rules of an envelope body on its own (used by `read_envelope`): the parsed envelope's code,
// message and data, or the reading error's text.
struct Envelope {
  std::int32_t code = 0;
  std::string message;
  std::optional<json::Sorted> data;  // absent or null: none
};
Result<Envelope> parse_envelope(std::string_view body);

// The headers of a call made for a signed-in user: the session's bearer token and the device's
// client id.
std::vector<http::Header> authorised_headers(std::string_view session_token, std::string_view client_id);
std::vector<http::Header> session_headers(const auth::Session& session);

}  // namespace vellamor
