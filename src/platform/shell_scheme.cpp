// The page scheme: embedded pages served from "vellamor://app/…", decompressed per response, with
// a fresh style nonce and the pages' content-security policy as a response header.
#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sstream>
#include <vector>

#include "platform/shell_internal.h"

namespace vellamor::shell {

// Compares the whole path, case included, against each entry in turn, so the first of two equal
// paths wins and "/index.html/" finds nothing. The result points into the set's own table and
// stays valid only as long as that table does.
const PageEntry* find_page(const PageSet& pages, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (std::size_t i = 0; i < pages.count; ++i)
    if (path == pages.entries[i].path) return &pages.entries[i];
  return nullptr;
}

// The recorded raw_size fixes the output buffer in advance, so it must match the packed stream
// exactly: a longer result does not fit and fails to decode, a shorter one is caught by the size
// check.
Result<std::string> page_bytes(const PageEntry& entry) {
  std::string out(entry.raw_size, '\0');
  // In and out: the room in the buffer going in, the bytes written coming out.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(entry.size, entry.data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != entry.raw_size)
    return fail(std::string("decompress page ") + entry.path + ": corrupt data");
  return out;
}

std::string new_nonce() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    for (auto& b : raw) b = static_cast<unsigned char>(g_random_int());
  }
  // Base64 turns 16 bytes into 24 characters, and EVP_EncodeBlock adds a terminating zero, so 25
  // of the 32 bytes are used; the returned length leaves the zero out.
  unsigned char b64[32];
  int n = EVP_EncodeBlock(b64, raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(b64), n);
}

// Splits the policy into directives, extends them and joins them again in order. With kPagePolicy
// and the hash 'sha256-x', script-src is missing, so it starts from default-src and is appended as
// "script-src 'self' 'sha256-x'", while style-src stays as it was.
std::string page_policy(std::string_view base, std::string_view script_hashes, std::string_view nonce) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  std::string text(base);
  std::stringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ';')) {
    std::stringstream words(part);
    Directive d;
    // A segment without words, as after a trailing ';', is dropped.
    if (!(words >> d.name)) continue;
    std::string w;
    while (words >> w) d.sources.push_back(w);
    directives.push_back(std::move(d));
  }
  auto find = [&](std::string_view name) -> Directive* {
    for (auto& d : directives)
      if (d.name == name) return &d;
    return nullptr;
  };
  auto add = [&](std::string_view name, std::string_view extra) {
    if (extra.empty()) return;
    Directive* d = find(name);
    if (!d) {
      Directive made{std::string(name), {}};
      // The sources are copied before the push_back, which may move the vector's elements and
      // leave earlier Directive pointers dangling; d is therefore taken afresh below.
      if (Directive* def = find("default-src")) made.sources = def->sources;
      directives.push_back(std::move(made));
      d = &directives.back();
    }
    for (const auto& s : d->sources)
      if (s == "'unsafe-inline'") return;
    std::stringstream ws{std::string(extra)};
    std::string w;
    while (ws >> w) d->sources.push_back(w);
  };
  add("script-src", script_hashes);
  if (!nonce.empty()) add("style-src", "'nonce-" + std::string(nonce) + "'");
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += ' ' + s;
  }
  return out;
}

bool is_own_page_uri(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  // The port is -1 only when the address names none, so an explicit port or user info is refused
  // even if scheme and host match.
  bool own = g_strcmp0(g_uri_get_scheme(parsed), std::string(kPageScheme).c_str()) == 0 &&
             g_strcmp0(g_uri_get_host(parsed), std::string(kPageHost).c_str()) == 0 && g_uri_get_port(parsed) == -1 &&
             g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return own;
}

namespace {

// What an address under the scheme that names no page gets. A failed request would make WebKit
// show its own error page instead: one without the pages' policy, with the error text inserted
// as markup, under our scheme's address. This one says nothing of the request and runs nothing.
constexpr std::string_view kNotFoundPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Not found</title></head>"
    "<body><p>This page does not exist.</p></body></html>\n";

void respond(WebKitURISchemeRequest* request, int status, const std::string& bytes, const char* mime,
             const std::string& policy) {
  gsize size = bytes.size();
  // The body needs its own copy, because WebKit may read the stream after the caller's string is
  // gone.
  GBytes* body = g_bytes_new_take(g_memdup2(bytes.data(), size), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  std::string full(mime);
  // WebKit gets the bare type, "text/html" from "text/html; charset=utf-8"; the header below keeps
  // the charset. Without a ';' the whole text is used.
  std::string bare = full.substr(0, full.find(';'));
  webkit_uri_scheme_response_set_content_type(response, bare.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void serve_not_found(WebKitURISchemeRequest* request) {
  respond(request, 404, std::string(kNotFoundPage), "text/html; charset=utf-8", page_policy(kPagePolicy, "", ""));
}

// Foreign addresses, absent page sets, unknown paths and pages that fail to decompress all end in
// the same 404, so the request is finished on every path.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_own_page_uri(uri)) return serve_not_found(request);
  const PageSet* pages = app->options.pages;
  const char* path = webkit_uri_scheme_request_get_path(request);
  const PageEntry* entry = pages ? find_page(*pages, path ? path : "/") : nullptr;
  if (!entry) return serve_not_found(request);
  auto bytes = page_bytes(*entry);
  if (!bytes) return serve_not_found(request);

  std::string nonce = new_nonce();
  bool html = g_str_has_prefix(entry->mime, "text/html");
  if (html) {
    std::string& b = *bytes;
    // The search resumes behind the inserted nonce, so replaced text is not scanned again. The
    // body length changes here, which is why respond measures the string itself.
    for (std::size_t at = b.find(kNoncePlaceholder); at != std::string::npos;
         at = b.find(kNoncePlaceholder, at + nonce.size()))
      b.replace(at, kNoncePlaceholder.size(), nonce);
  }
  respond(request, 200, *bytes, entry->mime, page_policy(kPagePolicy, entry->script_hashes, html ? nonce : ""));
}

}  // namespace

void setup_webkit(AppImpl& app) {
  if (app.webkit_ready) return;
  WebKitWebContext* context = webkit_web_context_get_default();
  std::string scheme(kPageScheme);
  // The context keeps a bare pointer to app with no destroy callback, so app must outlive every
  // request under the scheme.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  app.webkit_ready = true;
}

}  // namespace vellamor::shell
