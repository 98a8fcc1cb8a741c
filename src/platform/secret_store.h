#pragma once
// Credentials in the desktop's Secret Service through libsecret: one item per service name and
// account, holding a password string. Every call is a blocking D-Bus exchange on the calling
// thread and opens the item afresh.
//
// The item carries the attributes `service` and `account` in a schema that does not match on its
// own name, so `secret-tool lookup service <service> account <account>` finds it.

#include <optional>
#include <string>
#include <string_view>

#include "common.h"

namespace vellamor::secret_store {

// Names one item. Fails when a name is empty.
struct Entry {
  std::string service;
  std::string account;
};
Result<Entry> entry(std::string service, std::string account);

// The stored password; none when there is no item. A store that is missing, unreachable or
// refuses access is an error here (callers that treat it as "no entry" say so).
Result<std::optional<std::string>> get_password(const Entry& e);

// Creates or replaces the item's password; `label` is what keyring managers show.
Result<void> set_password(const Entry& e, std::string_view password, std::string_view label);

// Removes the item; an absent item is success.
Result<void> delete_password(const Entry& e);

}  // namespace vellamor::secret_store
