// fake_service_runner: the strict fake service (fake_service.h) as a process of its own, on a fixed
// loopback port, for the end-to-end suite and for trying a loopback build by hand.
//
//   fake_service_runner --port <port> [--extra-keys] [--verbose]
//
// --extra-keys adds members the client does not know to every answer; --verbose writes a line per
// request (and its violations) to stderr.
// Serves http://127.0.0.1:<port> (plain HTTP, like a loopback build's API base) and prints
//   fake service listening on http://127.0.0.1:<port>
// on stdout once it accepts connections. It runs until SIGTERM or SIGINT and then exits with
// status 0, or 3 when it recorded violations (listed on stderr). It fails with status 2 when the port
// is taken.
//
// A loopback build that talks to it:
//   cmake -S . -B build-loopback -G Ninja -DVELLAMOR_API_BASE=http://127.0.0.1:<port>
//   cmake --build build-loopback --target vellamor
// (scripts/test makes that tree with the port of the end-to-end suite.)
//
// The test (or curl) steers it through control calls on the same port, under /_fake/. They are
// neither recorded nor checked. Answers are plain JSON (no envelope).
//   GET  /_fake/requests[?path=/polish][&body=1]
//        {"requests":[{method, target, path, version, headers:[[name,value]...], chunked, complete,
//          body_size, received_at_ms, arrivals:[{offset,size,at_ms}], json (when the body is JSON),
//          form:[{name, file_name, content_type, size, text | data_base64}] (a whole multipart body),
//          body_base64 (with body=1)}]}
//        Times are CLOCK_MONOTONIC milliseconds, comparable with the test's own steady clock.
//   GET  /_fake/in_flight[?path=/polish]
//        {"requests":[...]} as above, for requests whose connection is still open (a streamed upload
//        while its pages come in): head and arrivals, body_size the bytes so far, no body.
//   GET  /_fake/wait?path=/polish&count=1&timeout_ms=30000   -> {"ok":true|false}
//        waits until that many requests to the path arrived.
//   GET  /_fake/violations   -> {"violations":["POST /polish: ...", ...]}
//   POST /_fake/clear        forgets the requests and violations so far -> {"ok":true}
//   POST /_fake/next  {"path":"/polish","reply":{...}}   queues a one-shot reply for the next request
//        to the path. The reply: "kind": "answer" (default) | "stall" | "drop" (reset) | "close"
//        (clean close) | "silent" | "endless"; "status"; "content_type"; "headers": {name: value};
//        either "envelope": {"code", "message", "data"} or "body" (raw text); "delay_ms";
//        "trickle_bytes" and "trickle_ms"; "read_first" (body bytes read first); "early": true
//        (answer after read_first bytes while the body still comes); "hold_ms"; "read_step" and
//        "read_pause_ms".
//   POST /_fake/release      ends every stall now.
//   GET  /_fake/state        -> the service's state: verification_code, next_token, user_id,
//        session_lifetime, session_email, polished_text, refresh_token, quota, browser_email,
//        extra_keys, accounts:[{email, user_id, token, client_id, expires_at}]
//   POST /_fake/state {...}  sets any of those fields but accounts (a partial object).
// Without steering it speaks the service's endpoints with its defaults: the e-mail code is
// "246810", each login issues a token, /polish answers "Hello from the fake service.", and the stats
// answer the "quota" object (set upload_audio_format "ogg_opus" and upload_streaming there to have
// the program encode Opus and stream).
//
// Example by hand:
//   tests/fakes/fake_service_runner --port 28613 &
//   curl -s -X POST localhost:28613/_fake/state -d '{"polished_text":"Hi there."}'
//   build-loopback/vellamor
//   curl -s 'localhost:28613/_fake/requests?path=/polish' | jq .

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "fakes/fake_service.h"

using namespace vellamor::fakes;
using nlohmann::json;

namespace {

std::string base64(std::string_view in) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += alphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// One query parameter of a target, percent-decoded.
std::string query(const RecordedRequest& r, std::string_view name, std::string fallback = "") {
  auto q = r.target.find('?');
  if (q == std::string::npos) return fallback;
  std::string_view rest = std::string_view(r.target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string out;
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '%' && i + 2 < v.size()) {
        out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += v[i] == '+' ? ' ' : v[i];
      }
    }
    return out;
  }
  return fallback;
}

std::int64_t mono_ms(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

json describe(const RecordedRequest& r, bool with_body) {
  json headers = json::array();
  for (const auto& [k, v] : r.headers) headers.push_back({k, v});
  json arrivals = json::array();
  for (const auto& a : r.arrivals) arrivals.push_back({{"offset", a.offset}, {"size", a.size}, {"at_ms", mono_ms(a.at)}});
  json out = {{"method", r.method},       {"target", r.target},     {"path", r.path},
              {"version", r.version},     {"headers", headers},     {"chunked", r.chunked},
              {"complete", r.complete},   {"body_size", r.body.size()},
              {"received_at_ms", mono_ms(r.received_at)},           {"arrivals", arrivals}};
  if (auto j = json::parse(r.body, nullptr, false); !r.body.empty() && !j.is_discarded()) out["json"] = j;
  if (auto form = r.form()) {
    json parts = json::array();
    for (const auto& p : *form) {
      json part = {{"name", p.name}, {"size", p.data.size()}};
      if (p.file_name) part["file_name"] = *p.file_name;
      if (p.content_type) part["content_type"] = *p.content_type;
      if (p.file_name) part["data_base64"] = base64(p.data);
      else part["text"] = p.data;
      parts.push_back(part);
    }
    out["form"] = parts;
  }
  if (with_body) out["body_base64"] = base64(r.body);
  return out;
}

Reply plain(json j, int status = 200) { return Reply::raw(status, j.dump(), "application/json"); }

std::optional<Reply> reply_from(const json& j, std::string& error) {
  if (!j.is_object()) {
    error = "reply is not an object";
    return std::nullopt;
  }
  Reply r;
  if (j.contains("envelope")) {
    const json& e = j["envelope"];
    r = Reply::envelope(e.value("code", 0), e.value("message", std::string("ok")), e.value("data", json()),
                        j.value("status", 200), !e.contains("data"));
  } else {
    r = Reply::raw(j.value("status", 200), j.value("body", std::string()), j.value("content_type", std::string("application/json")));
  }
  if (j.contains("content_type")) r.content_type = j["content_type"].get<std::string>();
  std::string kind = j.value("kind", std::string("answer"));
  if (kind == "answer") r.kind = Reply::Kind::Answer;
  else if (kind == "stall") r.kind = Reply::Kind::Stall;
  else if (kind == "drop") r.kind = Reply::Kind::Drop;
  else if (kind == "close") r.kind = Reply::Kind::Close;
  else if (kind == "silent") r.kind = Reply::Kind::Silent;
  else if (kind == "endless") r.kind = Reply::Kind::Endless;
  else {
    error = "unknown kind " + kind;
    return std::nullopt;
  }
  if (j.contains("headers"))
    for (auto& [k, v] : j["headers"].items()) r.headers.emplace_back(k, v.get<std::string>());
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.trickle_bytes = j.value("trickle_bytes", std::size_t{0});
  r.trickle = std::chrono::milliseconds(j.value("trickle_ms", 0));
  r.read_first = j.value("read_first", std::size_t{0});
  r.early = j.value("early", false);
  if (j.contains("hold_ms")) r.hold = std::chrono::milliseconds(j["hold_ms"].get<std::int64_t>());
  r.read_step = j.value("read_step", std::size_t{0});
  r.read_pause = std::chrono::milliseconds(j.value("read_pause_ms", 0));
  return r;
}

void install_control(FakeService& fake, bool& extra_keys) {
  fake.route("GET", "/_fake/requests", [&fake](const RecordedRequest& r) {
    std::string path = query(r, "path");
    bool with_body = query(r, "body") == "1";
    json list = json::array();
    for (const auto& q : path.empty() ? fake.requests() : fake.requests_to(path)) list.push_back(describe(q, with_body));
    return plain({{"requests", list}});
  });
  fake.route("GET", "/_fake/in_flight", [&fake](const RecordedRequest& r) {
    json list = json::array();
    for (const auto& q : fake.requests_in_flight(query(r, "path"))) {
      json one = describe(q, false);
      std::size_t size = 0;
      for (const auto& a : q.arrivals) size += a.size;
      one["body_size"] = size;
      list.push_back(one);
    }
    return plain({{"requests", list}});
  });
  fake.route("GET", "/_fake/wait", [&fake](const RecordedRequest& r) {
    std::size_t count = std::stoull(query(r, "count", "1"));
    auto timeout = std::chrono::milliseconds(std::stoll(query(r, "timeout_ms", "30000")));
    return plain({{"ok", fake.wait_for_requests(query(r, "path"), count, timeout)}});
  });
  fake.route("GET", "/_fake/violations", [&fake](const RecordedRequest&) { return plain({{"violations", fake.violations()}}); });
  fake.route("POST", "/_fake/clear", [&fake](const RecordedRequest&) {
    fake.clear_requests();
    fake.take_violations();
    return plain({{"ok", true}});
  });
  fake.route("POST", "/_fake/release", [&fake](const RecordedRequest&) {
    fake.release_stalls();
    return plain({{"ok", true}});
  });
  fake.route("POST", "/_fake/next", [&fake](const RecordedRequest& r) {
    json j = r.json();
    std::string error = "expected {\"path\":..., \"reply\":{...}}";
    if (!j.is_object() || !j.contains("path") || !j["path"].is_string() || !j.contains("reply"))
      return plain({{"error", error}}, 400);
    try {
      auto reply = reply_from(j["reply"], error);
      if (!reply) return plain({{"error", error}}, 400);
      fake.next(j["path"].get<std::string>(), std::move(*reply));
    } catch (const std::exception& e) {
      return plain({{"error", e.what()}}, 400);
    }
    return plain({{"ok", true}});
  });
  fake.route("GET", "/_fake/state", [&fake, &extra_keys](const RecordedRequest&) {
    json out;
    fake.with_state([&](FakeService::State& s) {
      json accounts = json::array();
      for (const auto& a : s.accounts)
        accounts.push_back({{"email", a.email}, {"user_id", a.user_id}, {"token", a.token}, {"client_id", a.client_id},
                            {"expires_at", a.expires_at}});
      out = {{"verification_code", s.verification_code}, {"next_token", s.next_token},
             {"user_id", s.user_id},                     {"session_lifetime", s.session_lifetime},
             {"session_email", s.session_email},         {"polished_text", s.polished_text},
             {"refresh_token", s.refresh_token},         {"quota", s.quota},
             {"browser_email", s.browser_email},         {"extra_keys", extra_keys},
             {"accounts", accounts}};
    });
    return plain(out);
  });
  fake.route("POST", "/_fake/state", [&fake, &extra_keys](const RecordedRequest& r) {
    json j = r.json();
    if (!j.is_object()) return plain({{"error", "expected an object"}}, 400);
    try {
      fake.with_state([&](FakeService::State& s) {
        auto set = [&](const char* key, auto& field) {
          if (j.contains(key)) field = j[key].get<std::decay_t<decltype(field)>>();
        };
        set("verification_code", s.verification_code);
        set("next_token", s.next_token);
        set("user_id", s.user_id);
        set("session_lifetime", s.session_lifetime);
        set("session_email", s.session_email);
        set("polished_text", s.polished_text);
        set("refresh_token", s.refresh_token);
        set("browser_email", s.browser_email);
        if (j.contains("quota")) s.quota = j["quota"];
      });
      if (j.contains("extra_keys")) {
        extra_keys = j["extra_keys"].get<bool>();
        fake.set_extra_keys(extra_keys);
      }
    } catch (const std::exception& e) {
      return plain({{"error", e.what()}}, 400);
    }
    return plain({{"ok", true}});
  });
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool extra_keys = false;
  bool verbose = false;
  const char* usage = "usage: %s --port <port> [--extra-keys] [--verbose]\n";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (a == "--extra-keys") extra_keys = true;
    else if (a == "--verbose") verbose = true;
    else {
      std::fprintf(stderr, usage, argv[0]);
      return 2;
    }
  }
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, usage, argv[0]);
    return 2;
  }
  // Every thread inherits the blocked signals, so only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  FakeServiceOptions options;
  options.port = static_cast<std::uint16_t>(port);
  options.extra_keys = extra_keys;
  options.control_prefix = "/_fake/";
  options.fail_tests = false;
  if (verbose)
    options.on_record = [](const RecordedRequest& r, const std::vector<std::string>& faults) {
      std::fprintf(stderr, "%s %s: %zu body bytes%s\n", r.method.c_str(), r.target.c_str(), r.body.size(),
                   r.complete ? "" : " (cut short)");
      for (const auto& f : faults) std::fprintf(stderr, "violation: %s\n", f.c_str());
    };
  std::optional<FakeService> fake;
  try {
    fake.emplace(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  install_control(*fake, extra_keys);
  std::cout << "fake service listening on " << fake->origin() << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  auto found = fake->take_violations();
  for (const auto& v : found) std::fprintf(stderr, "violation: %s\n", v.c_str());
  fake->release_stalls();
  fake.reset();
  return found.empty() ? 0 : 3;
}
