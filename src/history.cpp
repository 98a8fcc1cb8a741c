#include "history.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "log.h"
#include "platform/files.h"
#include "settings.h"

namespace vellamor {
namespace {

// Versioned so that a later change of the tag's form can never match an old file by accident.
constexpr std::string_view kOwnerPrefix = "vellamor/history-owner/v1:";

Result<void> remove_if_present(const std::optional<std::filesystem::path>& path, std::string_view step) {
  if (!path) return {};
  if (::unlink(path->c_str()) == 0 || errno == ENOENT) return {};
  return fail(std::string(step) + ": " + std::strerror(errno));
}

}  // namespace

std::optional<std::filesystem::path> history_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "history.json";
}

std::optional<std::filesystem::path> history_owner_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "history-owner";
}

std::string history_owner_digest(std::string_view user_id) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, kOwnerPrefix.data(), kOwnerPrefix.size());
  EVP_DigestUpdate(ctx, user_id.data(), user_id.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

void record_history_owner(std::string_view user_id) {
  if (user_id.empty()) return;
  auto path = history_owner_path();
  if (!path) return;
  {
    std::ifstream in(*path, std::ios::binary);
    if (in.is_open()) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad()) return;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) {
    log_line("history owner not recorded: create config dir: " + ec.message());
    return;
  }
  // Never replaces an owner file that appeared meanwhile.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    log_line(std::string("history owner not recorded: write history owner: ") + std::strerror(errno));
    return;
  }
  bool written = files::write_all(fd, history_owner_digest(user_id));
  int err = errno;
  ::close(fd);
  if (!written) log_line("history owner not recorded: write history owner: " + files::errno_text(err));
}

Result<void> forget_history_owner() { return remove_if_present(history_owner_path(), "forget history owner"); }

Result<void> clear_history_file() { return remove_if_present(history_path(), "clear history"); }

Result<void> claim_history(std::string_view user_id) {
  auto owner = history_owner_path();
  if (!owner) return {};
  if (!user_id.empty()) {
    std::string text;
    if (files::read_file(*owner, text) == files::ReadOutcome::Ok &&
        trim_white_space(text) == history_owner_digest(user_id))
      return {};
  }
  TRY(clear_history_file());
  if (user_id.empty()) return forget_history_owner();
  if (auto made = files::create_directories(owner->parent_path()); !made)
    return fail("create config dir: " + made.error());
  if (auto w = files::write_file(*owner, history_owner_digest(user_id)); !w)
    return fail("write history owner: " + w.error());
  return {};
}

}  // namespace vellamor
