/*
 * Carries one call to the service from its address to decoded data. call_service builds a client
 * and gives it to send_request, which returns once status and headers are in, with the body still
 * pending. read_envelope then reads that body, parses it and lets the caller's reader decode the
 * data. Client and answer are moved along, so each serves a single exchange. Failures before the
 * head become transport errors; later ones carry the HTTP status.
 */
#include "api.h"

#include <mutex>

#include "build_config.h"

namespace vellamor {

// ---------------------------------------------------------------- the frame

namespace {
#ifdef VELLAMOR_TESTING
// Guards test_base, so that a call reading the origin on one thread never meets a test replacing
// it on another.
std::mutex base_mutex;
std::string test_base;
#endif
}  // namespace

std::string api_base() {
#ifdef VELLAMOR_TESTING
  std::lock_guard g(base_mutex);
  if (!test_base.empty()) return test_base;
#endif
  return build::API_BASE;
}

#ifdef VELLAMOR_TESTING
void set_api_base_for_tests(std::string origin) {
  std::lock_guard g(base_mutex);
  test_base = std::move(origin);
}
#endif

std::string api_url(std::string_view path) { return api_base() + std::string(path); }

Result<http::Client> api_client() { return http::Client::build(kApiCallLimit); }

ApiResult<HttpAnswer> send_request(http::Client client, http::Request request, std::string_view transport_text) {
  auto pending = std::move(client).send(std::move(request));
  if (!pending) return std::unexpected(transport_error(std::string(transport_text) + pending.error()));
  auto head = pending->head();
  if (!head) return std::unexpected(transport_error(std::string(transport_text) + head.error()));
  return HttpAnswer{std::move(*head), std::move(*pending)};
}

ApiResult<HttpAnswer> call_service(std::chrono::milliseconds limit, http::Request request,
                                   std::string_view transport_text) {
  auto client = http::Client::build(limit);
  if (!client) return std::unexpected(transport_error(client.error()));
  return send_request(std::move(*client), std::move(request), transport_text);
}

Result<Envelope> parse_envelope(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) {
    // The reader quotes the bytes where it stopped ("last read: '...'"); in an answer those can be
    // part of a token, and this text ends up in the log.
    std::string why = std::move(parsed).error();
    if (auto at = why.find("; last read: "); at != std::string::npos) why.erase(at);
    return fail(why);
  }
  json::Sorted doc = std::move(*parsed);
  if (!doc.is_object()) return fail("envelope: not an object");
  Envelope env;
  // A missing code fails the parse, while a missing message becomes empty text.
  env.code = TRY(json::required_member<std::int32_t>(doc, "code", json::as_i32<json::Sorted>));
  auto message = TRY(json::optional_member<std::string>(doc, "message", json::as_string<json::Sorted>));
  env.message = message.value_or("");
  // Moved, not copied: a copy walks the whole record.
  if (auto data = doc.find("data"); data != doc.end() && !data->is_null()) env.data = std::move(*data);
  return env;
}

ApiResult<void> read_envelope(std::string_view label, HttpAnswer answer, const DataReader& read_data) {
  const std::uint16_t status = static_cast<std::uint16_t>(answer.head.status);
  // The error reports service code 0 even if the envelope held another one, as with malformed
  // data; the HTTP status is kept.
  auto unreadable = [&](const std::string& why) {
    return std::unexpected(ApiError{std::string(label) + " response: " + why, std::nullopt, 0, status, ErrorKind::Http});
  };
  auto body = answer.pending.body();
  if (!body) return unreadable(body.error());
  auto env = parse_envelope(*body);
  if (!env) return unreadable(env.error());
  // The data record is part of the envelope's shape: a malformed one makes the body unreadable
  // whatever the code says.
  if (env->data) {
    if (auto r = read_data(*env->data); !r) return unreadable("data: " + r.error());
  }
  // The code is checked only after the data was decoded, so read_data also runs for refused calls:
  // code 7 with a well-formed record first fills the caller's value, then returns error 7. A
  // reader must not take being called as a sign of success.
  if (env->code != 0)
    return std::unexpected(ApiError{env->message, std::nullopt, env->code, status, server_error_kind(env->code)});
  // Success without data has to be an error, because read_envelope_as dereferences its value after
  // a good return and only read_data fills it.
  if (!env->data)
    return std::unexpected(ApiError{std::string(label) + " returned no data", std::nullopt, 0, status, ErrorKind::Http});
  return {};
}

std::vector<http::Header> authorised_headers(std::string_view session_token, std::string_view client_id) {
  return {{"Authorization", "Bearer " + std::string(session_token)}, {"X-Client-ID", std::string(client_id)}};
}

std::vector<http::Header> session_headers(const auth::Session& session) {
  return authorised_headers(session.session_token, session.client_id);
}

}  // namespace vellamor
