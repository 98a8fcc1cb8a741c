// The forms that the service documents for each of its endpoints, checked request by request.
// A strict fake catches a client that drifts from the service's contract (a header too many, a key
// out of order, a number where text belongs) even while the fake's own handlers would still answer.

#include "fakes/fake_service.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>
#include <string_view>

namespace vellamor::fakes {
namespace {

// Sets what request_form_faults demands of Authorization and X-Client-ID. None faults either
// header when present, Session needs both, and Optional accepts a request with neither but turns
// as strict as Session once one of them is sent.
enum class Auth { None, Session, Optional };

struct Endpoint {
  std::string_view method;
  std::string_view path;
  Auth auth;
};

// Each path stands here once, with its single method. A path missing from the table counts as
// unknown, not as faulty. A new POST entry also needs its own branch in check_json_body, or its
// body is only checked for the content type and for being JSON.
constexpr std::array<Endpoint, 11> kEndpoints{{
    {"POST", "/api/v1/auth/email/send-code", Auth::None},
    {"POST", "/api/v1/auth/email/login", Auth::None},
    {"POST", "/api/v1/auth/google/desktop/exchange", Auth::None},
    {"POST", "/api/v1/auth/apple/web/start", Auth::None},
    {"POST", "/api/v1/auth/apple/web/redeem", Auth::None},
    {"POST", "/api/v1/auth/refresh", Auth::Session},
    {"GET", "/api/v1/user/stats", Auth::Session},
    {"POST", "/api/v1/diagnostic-reports", Auth::Optional},
    {"POST", "/api/v1/billing/promotion-codes/preview", Auth::Session},
    {"POST", "/api/v1/billing/promotion-codes/redeem", Auth::Session},
    {"POST", "/polish", Auth::Session},
}};

// The whole path must match, with no prefix or trailing slash allowed for. The pointer leads into
// the static table, so it stays valid and nobody frees it.
const Endpoint* endpoint_of(std::string_view path) {
  for (const auto& e : kEndpoints)
    if (e.path == path) return &e;
  return nullptr;
}

// regex_match has to cover the whole string, so the patterns carry no anchors: with kLocales "en"
// passes and "en-US" fails.
bool matches(const std::string& s, const char* pattern) { return std::regex_match(s, std::regex(pattern)); }

using Json = nlohmann::ordered_json;

// The members of an object in the order they were written.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  // The order seen here is the written one only because Json is ordered_json; the plain
  // nlohmann::json sorts its keys, and a client sending them out of order would go unnoticed.
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return "[" + out + "]";
}

// Gathers faults into the caller's vector, which must outlive it. A failed check appends a message
// and lets the others go on, so one request can yield several faults; only keys() tells its caller
// whether to stop.
struct Checker {
  std::vector<std::string>& faults;
  void fail(std::string what) { faults.push_back(std::move(what)); }

  // The exact member list, in order.
  bool keys(const Json& j, const std::vector<std::string>& want, std::string_view where = "body") {
    if (!j.is_object()) {
      fail(std::string(where) + " is not a JSON object");
      return false;
    }
    auto got = keys_of(j);
    // Comparing the vectors catches a missing, an extra and a misplaced member alike: a body with
    // ticket before device_secret fails although both are there.
    if (got != want) {
      fail(std::string(where) + " keys " + joined(got) + ", expected " + joined(want));
      return false;
    }
    return true;
  }
  void text(const Json& j, const std::string& key, const char* pattern = nullptr) {
    // An absent key is passed over, since keys() is what reports missing members; without this
    // test at() would throw.
    if (!j.contains(key)) return;
    const auto& v = j.at(key);
    if (!v.is_string()) {
      fail(key + " is not a string: " + v.dump());
      return;
    }
    if (pattern && !matches(v.get<std::string>(), pattern)) fail(key + " has the wrong form: " + v.dump());
  }
  void boolean(const Json& j, const std::string& key) {
    if (j.contains(key) && !j.at(key).is_boolean()) fail(key + " is not a boolean: " + j.at(key).dump());
  }
  void count(const Json& j, const std::string& key, bool nullable = false) {
    if (!j.contains(key)) return;
    const auto& v = j.at(key);
    if (nullable && v.is_null()) return;
    // The parser stores a plain non-negative number as unsigned, and the second test admits a
    // signed value that is not below zero. So 3 passes, while -1, 3.0 and "3" are faults.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
      fail(key + " is not an unsigned integer: " + v.dump());
  }
};

constexpr const char* kClientId = "linux_[0-9a-f]{32}";
constexpr const char* kLoopback = "http://127\\.0\\.0\\.1:[1-9][0-9]{0,4}";
// The fixed 4 is the UUID version and [89ab] its variant digit. Upper-case hex digits fail.
constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
constexpr const char* kLocales = "zh-CN|zh-TW|en|de|es|fr|id|it|ja|ko|pt|ru|th|vi";

void check_json_body(const RecordedRequest& r, Checker& c) {
  // The comparison is exact: a missing header differs from the text and is a fault, and so is
  // "application/json; charset=utf-8".
  if (r.header("Content-Type") != "application/json")
    c.fail("Content-Type " + r.header("Content-Type").value_or("(none)") + ", expected application/json");
  if (!r.complete) return;  // a cut body says nothing about its form
  // The false turns off exceptions, so a malformed body comes back as a discarded value and
  // becomes a fault.
  Json j = Json::parse(r.body, nullptr, false);
  if (j.is_discarded()) {
    c.fail("body is not JSON");
    return;
  }
  const std::string& p = r.path;
  if (p == "/api/v1/auth/email/send-code") {
    // Here and in the branches below, a wrong member list ends the check, so a misshapen body
    // gives one clear fault and not a string of follow-ups.
    if (!c.keys(j, {"client_id", "email", "locale", "platform"})) return;
    c.text(j, "client_id", kClientId);
    c.text(j, "email");
    c.text(j, "locale", kLocales);
    c.text(j, "platform", "linux");
  } else if (p == "/api/v1/auth/email/login") {
    if (!c.keys(j, {"client_id", "email", "platform", "verification_code"})) return;
    c.text(j, "client_id", kClientId);
    c.text(j, "email");
    c.text(j, "platform", "linux");
    c.text(j, "verification_code");
  } else if (p == "/api/v1/auth/google/desktop/exchange") {
    if (!c.keys(j, {"client_id", "code", "code_verifier", "platform", "redirect_uri"})) return;
    c.text(j, "client_id", kClientId);
    c.text(j, "code");
    c.text(j, "code_verifier", "[0-9a-f]{64}");
    c.text(j, "platform", "linux");
    c.text(j, "redirect_uri", kLoopback);
  } else if (p == "/api/v1/auth/apple/web/start") {
    if (!c.keys(j, {"client_id", "device_secret", "platform", "return_target"})) return;
    c.text(j, "client_id", kClientId);
    c.text(j, "device_secret", "[0-9a-f]{128}");
    c.text(j, "platform", "linux");
    c.text(j, "return_target", kLoopback);
  } else if (p == "/api/v1/auth/apple/web/redeem") {
    if (!c.keys(j, {"device_secret", "ticket"})) return;
    c.text(j, "device_secret", "[0-9a-f]{128}");
    c.text(j, "ticket");
  } else if (p == "/api/v1/auth/refresh") {
    // Compares the raw bytes, so even "{ }", which parses to the same empty object, is a fault.
    if (r.body != "{}") c.fail("body " + r.body + ", expected {}");
  } else if (p == "/api/v1/billing/promotion-codes/preview" || p == "/api/v1/billing/promotion-codes/redeem") {
    if (!c.keys(j, {"code", "distribution_channel", "platform"})) return;
    c.text(j, "code");
    // The fake is never the production origin.
    c.text(j, "distribution_channel", "test");
    c.text(j, "platform", "linux");
  } else if (p == "/api/v1/diagnostic-reports") {
    if (!c.keys(j, {"app_version", "build", "environment", "log", "note", "platform"})) return;
    c.text(j, "app_version", "[0-9]+\\.[0-9]+\\.[0-9]+");
    c.text(j, "build", "[0-9a-f]{8}");
    c.text(j, "log");
    c.text(j, "note");
    c.text(j, "platform", "linux");
    // text() has already reported a note that is not a string; this guard keeps get_ref from
    // throwing on it.
    if (j["note"].is_string()) {
      // At most 2000 characters (code points, not bytes).
      const auto& note = j["note"].get_ref<const std::string&>();
      // UTF-8 continuation bytes have the top bits 10, so skipping them counts one per code point:
      // "é" is C3 A9, where C3 counts and A9 does not, giving 1.
      auto chars = std::count_if(note.begin(), note.end(), [](char ch) { return (ch & 0xC0) != 0x80; });
      if (chars > 2000) c.fail("note holds " + std::to_string(chars) + " characters");
    }
    // j is not const, so operator[] would insert a null for a missing key; the keys() call above
    // has made sure that environment exists.
    const Json& env = j["environment"];
    if (!c.keys(env,
                {"accessibility_trusted", "app_version", "autostart", "commit_ime", "desktop", "history_count",
                 "history_retention", "hotkey", "hotkey_route", "platform", "server_max_input_seconds",
                 "session_type", "signed_in", "target_language", "updater_configured"},
                "environment"))
      return;
    for (const char* k : {"accessibility_trusted", "autostart", "commit_ime", "signed_in", "updater_configured"})
      c.boolean(env, k);
    // Only the type is checked here, so this app_version is not held to the three-number form that
    // the outer one must have.
    for (const char* k : {"app_version", "desktop", "hotkey", "session_type", "target_language"}) c.text(env, k);
    c.text(env, "history_retention", "forever|days30|days7|day1|never");
    c.text(env, "hotkey_route", "native|portal|device|manual");
    c.text(env, "platform", "linux");
    c.count(env, "history_count");
    c.count(env, "server_max_input_seconds", true);
  }
}

void check_form(const RecordedRequest& r, Checker& c) {
  auto ct = r.header("Content-Type").value_or("");
  // A quoted boundary or a further parameter after it fails, because quotes, semicolons and spaces
  // are not in the character class.
  if (!matches(ct, "multipart/form-data; boundary=[0-9A-Za-z'()+_,./:=?-]{1,70}")) {
    c.fail("Content-Type " + ct + ", expected multipart/form-data with a boundary");
    return;
  }
  if (!r.complete) return;
  auto form = r.form();
  if (!form) {
    c.fail("body is not a whole multipart form");
    return;
  }
  std::vector<std::string> names;
  for (const auto& part : *form) names.push_back(part.name);
  // The first part alone picks the layout to compare with. If audio_trim comes second, the form is
  // measured against the untrimmed list and faulted there.
  bool trimmed = !names.empty() && names.front() == "audio_trim";
  std::vector<std::string> want =
      trimmed ? std::vector<std::string>{"audio_trim", "target_language", "audio"} : std::vector<std::string>{"audio", "target_language"};
  if (names != want) {
    c.fail("form parts " + joined(names) + ", expected " + joined(want));
    return;
  }
  // Only the whole-file resend of a stream and the stream itself ask the service to trim; only the
  // stream has no length known in advance.
  if (r.chunked && !trimmed) c.fail("a chunked form without audio_trim");
  for (const auto& part : *form) {
    if (part.name == "audio") {
      // Name and type must agree as a pair: "audio.opus" sent as audio/wav satisfies neither test,
      // nor does a part lacking either value.
      bool opus = part.file_name == "audio.opus" && part.content_type == "audio/ogg";
      bool wav = part.file_name == "audio.wav" && part.content_type == "audio/wav";
      if (!opus && !wav)
        c.fail("audio part named " + part.file_name.value_or("(none)") + " of type " + part.content_type.value_or("(none)"));
      if (trimmed && !opus) c.fail("a trimmed form whose audio is not Ogg Opus");
    } else {
      if (part.file_name || part.content_type) c.fail("text part " + part.name + " carries a file name or type");
      if (part.name == "audio_trim" && part.data != "server") c.fail("audio_trim is " + part.data);
    }
  }
}

}  // namespace

// Returns nullopt for a path outside the table, an empty list for a request in the documented
// form, and otherwise one message per fault. Callers must keep the first two apart.
std::optional<std::vector<std::string>> request_form_faults(const RecordedRequest& r) {
  const Endpoint* e = endpoint_of(r.path);
  if (!e) return std::nullopt;
  std::vector<std::string> faults;
  Checker c{faults};
  // A wrong method is reported alone, as the header and body rules below assume the documented
  // one.
  if (r.method != e->method) {
    c.fail("method " + r.method + ", expected " + std::string(e->method));
    return faults;
  }
  if (r.target != r.path) c.fail("a query string");
  if (r.version != "HTTP/1.1") c.fail("version " + r.version);

  // Counts a header whatever its letter case. Sizes are compared first because std::equal is given
  // no end for name and could otherwise read past it.
  auto count = [&](std::string_view name) {
    return std::count_if(r.headers.begin(), r.headers.end(), [&](const auto& h) {
      return h.first.size() == name.size() && std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
             });
    });
  };
  for (const char* once : {"Authorization", "X-Client-ID", "X-Request-ID", "Idempotency-Key", "Content-Type"})
    if (count(once) > 1) c.fail(std::string("header ") + once + " sent twice");

  auto auth = r.header("Authorization");
  auto client = r.header("X-Client-ID");
  // With Optional, a lone X-Client-ID makes this true, so the missing Authorization is then
  // reported.
  bool want_auth = e->auth == Auth::Session || (e->auth == Auth::Optional && (auth || client));
  if (want_auth) {
    // [!-~] is printable ASCII without the space, so "Bearer abc" passes while "Bearer a b" and a
    // bare "Bearer " fail.
    if (!auth) c.fail("no Authorization");
    else if (!matches(*auth, "Bearer [!-~]+")) c.fail("Authorization not in the Bearer form: " + *auth);
    if (!client) c.fail("no X-Client-ID");
    else if (!matches(*client, "[!-~]+")) c.fail("X-Client-ID has the wrong form: " + *client);
  } else {
    if (auth) c.fail("an Authorization header where none belongs");
    if (client) c.fail("an X-Client-ID header where none belongs");
  }
  auto request_id = r.header("X-Request-ID");
  if (r.path == "/polish") {
    if (!request_id) c.fail("no X-Request-ID");
    else if (!matches(*request_id, kUuid)) c.fail("X-Request-ID is not a lower-case version 4 UUID: " + *request_id);
  } else if (request_id) {
    c.fail("an X-Request-ID header where none belongs");
  }
  auto key = r.header("Idempotency-Key");
  if (r.path == "/api/v1/billing/promotion-codes/redeem") {
    // An empty key counts as missing; beyond that its form is left open.
    if (!key || key->empty()) c.fail("no Idempotency-Key");
  } else if (key) {
    c.fail("an Idempotency-Key header where none belongs");
  }

  if (r.method == "GET") {
    auto length = r.header("Content-Length");
    // "Content-Length: 0" is tolerated on a GET, but a Content-Type or Transfer-Encoding is a
    // fault even when the body is empty.
    if (!r.body.empty() || r.header("Transfer-Encoding") || (length && *length != "0") || r.header("Content-Type"))
      c.fail("a body on a GET");
  } else if (r.path == "/polish") {
    check_form(r, c);
  } else {
    check_json_body(r, c);
  }
  return faults;
}

}  // namespace vellamor::fakes
