/*
 * Looks up, stores and clears passwords with libsecret's synchronous calls, turning each GError
 * into a failed Result. All three operations pass the same static schema and the entry's two
 * strings as attributes, so a stored password is found again only under the same pair. No state of
 * its own is kept between calls.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>
#include <string.h>

namespace vellamor::secret_store {
namespace {

const SecretSchema* schema() {
  // Items are found by their attributes alone, whichever program wrote them.
  static const SecretSchema s = {
      "app.vellamor.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of the error: the message is copied before the free. Null is accepted and gives
// the fallback text.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown Secret Service error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

Result<Entry> entry(std::string service, std::string account) {
  if (service.empty() || account.empty()) return fail("secret entry: empty service or account name");
  return Entry{std::move(service), std::move(account)};
}

Result<std::optional<std::string>> get_password(const Entry& e) {
  GError* error = nullptr;
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &error, "service", e.service.c_str(), "account",
                                          e.account.c_str(), nullptr);
  if (error) return fail(take_error(error));
  // Null without an error means no item matched, so the error has to be tested first.
  if (!pw) return std::optional<std::string>{};
  std::string out(pw);
  secret_password_free(pw);
  return std::optional<std::string>{std::move(out)};
}

Result<void> set_password(const Entry& e, std::string_view password, std::string_view label) {
  GError* error = nullptr;
  // A string_view need not end in NUL, but libsecret reads C strings, hence the copies.
  std::string pw(password), lb(label);
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, lb.c_str(), pw.c_str(), nullptr,
                                           &error, "service", e.service.c_str(), "account", e.account.c_str(),
                                           nullptr);
  ::explicit_bzero(pw.data(), pw.size());
  // A false result with no error set still fails, with take_error's fallback text.
  if (error || !ok) return fail(take_error(error));
  return {};
}

Result<void> delete_password(const Entry& e) {
  GError* error = nullptr;
  // The returned gboolean is ignored because false also means that nothing matched; only the error
  // marks a failure.
  secret_password_clear_sync(schema(), nullptr, &error, "service", e.service.c_str(), "account", e.account.c_str(),
                             nullptr);
  if (error) return fail(take_error(error));
  return {};
}

}  // namespace vellamor::secret_store
