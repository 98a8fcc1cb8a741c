#pragma once
// The history of dictated texts and the account it belongs to. This part holds the owner file
// `history-owner` (a digest of the account's user id) and the removal of `history.json`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common.h"

namespace vellamor {

// config_dir()/history.json, or nothing without a configuration directory.
std::optional<std::filesystem::path> history_path();

// config_dir()/history-owner, or nothing without a configuration directory.
std::optional<std::filesystem::path> history_owner_path();

// The owner tag of an account: 64 lower-case hex digits of SHA-256 over a fixed, versioned
// prefix followed by the user id.
std::string history_owner_digest(std::string_view user_id);

// Writes the owner digest of `user_id` when no owner file can be read and the id is not empty;
// an existing file is never replaced. Failures are logged, not returned.
void record_history_owner(std::string_view user_id);

// Removes the owner file; an absent file or configuration directory is success.
Result<void> forget_history_owner();

// Removes history.json; an absent file or configuration directory is success.
Result<void> clear_history_file();

// The history-owner steps of a new sign-in: the history stays when it belongs to that user id;
// otherwise it is cleared and the new owner recorded (an empty id leaves no owner).
Result<void> claim_history(std::string_view user_id);

}  // namespace vellamor
