#pragma once
// The embedded pages: files under pages/ compressed with brotli at build time (tools/pack_pages)
// and served on the page scheme with the pages' content-security policy as a response header.

#include <cstddef>
#include <string>
#include <string_view>

#include "common.h"

namespace vellamor::shell {

struct PageEntry {
  const char* path;            // "/index.html"
  const char* mime;            // "text/html; charset=utf-8"
  const unsigned char* data;   // brotli stream
  std::size_t size;            // compressed bytes
  std::size_t raw_size;        // bytes after decompression
  const char* script_hashes;   // "'sha256-…' 'sha256-…'" of the inline scripts, or ""
};

struct PageSet {
  const PageEntry* entries;
  std::size_t count;
};

// The policy of every embedded page before the shell adds the inline-script hashes.
inline constexpr std::string_view kPagePolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'";
// The attribute value that a page's inline style element carries; replaced by a fresh nonce in
// every response.
inline constexpr std::string_view kNoncePlaceholder = "__VELLAMOR_STYLE_NONCE__";

// The entry for a URL path ("/" means "/index.html"), or null.
const PageEntry* find_page(const PageSet& pages, std::string_view path);
// The decompressed bytes of an entry.
Result<std::string> page_bytes(const PageEntry& entry);
// The policy header for a response: `base` with the script hashes added to script-src (made from
// default-src when absent) and the nonce added to style-src. A directive holding 'unsafe-inline'
// gets no hash or nonce, since either would switch its 'unsafe-inline' off.
std::string page_policy(std::string_view base, std::string_view script_hashes, std::string_view nonce);
// A fresh nonce: 16 random bytes in base64.
std::string new_nonce();

}  // namespace vellamor::shell
