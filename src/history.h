#pragma once
// The history of dictated texts (`history.json`, newest first) and the account it belongs to
// (`history-owner`, a digest of the account's user id).
//
// Every change of history.json (an insertion, a pruning pass, a delete, a clear) reads and rewrites
// the whole file under one process-wide lock, so that two of them never lose each other's change
// and a round's insertion can never bring back a history that a sign-out or a sign-in of another
// account has just cleared.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "settings.h"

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

// ---- the history of dictated texts ----

struct Record {
  std::string id;           // a version 4 UUID, hyphenated lower case
  std::uint64_t at = 0;     // Unix seconds
  std::string text;         // the polished text as the service returned it; may be empty
  bool written = false;     // pasted (or nothing to paste)
  bool operator==(const Record&) const = default;
};

// An insertion keeps at most this many records, the newest.
inline constexpr std::size_t history_cap = 200;

// The file's exact text: one compact JSON array, keys in the order id, at, text, written, only
// the escapes JSON requires, no final line end.
std::string history_file_text(const std::vector<Record>& records);
// The records of a file's text, or none when anything about it is wrong: invalid UTF-8 or JSON,
// a key given twice, a missing id, at or text, a value of the wrong type, text after the array.
// Keys may come in any order, unknown keys are ignored, a missing `written` reads as false.
std::optional<std::vector<Record>> parse_history(std::string_view text);

// The stored records in the file's order; a missing directory or file, or a damaged or oversized
// file, gives an empty history. Never fails.
std::vector<Record> load_history();
// Replaces history.json with the records, atomically and private to the user. Errors: "cannot locate a config directory",
// "create config dir: ...", "write history: ...".
Result<void> save_history(const std::vector<Record>& records);

// The records that the retention keeps at `now` (Unix seconds): all for Forever, none for Never,
// otherwise those at most 30, 7 or 1 days old (a record from the future counts as age 0).
std::vector<Record> prune_history(std::vector<Record> records, HistoryRetention retention, std::uint64_t now);

// One read-modify-write of the history under the history lock: load, let `change` edit the
// list, save. A history.json that is there but does not parse, or is larger than
// files::kStateFileReadLimit (then not even read), is first moved aside to
// "history.json.damaged-<unix seconds>" (never over an earlier copy, and logged); the change then
// starts from an empty history. One that cannot be read at all is left alone and the change
// fails. Errors as save_history, "read history: ..." and "keep damaged history: ...".
Result<void> update_history(const std::function<void(std::vector<Record>&)>& change);

// The history lock itself, for a caller that must make several steps one (the owner check and
// clear of a new sign-in). It is recursive, so the operations above may be called while holding it.
[[nodiscard]] std::unique_lock<std::recursive_mutex> hold_history();

// The retention by which a pass may delete records for their age: the setting when settings.json
// was read or is absent; none when the file is there but unusable, whose defaults (7 days) would
// otherwise delete a user's older history at every pass.
std::optional<HistoryRetention> pruning_retention(const LoadedSettings& settings);

// A round's new record under the retention of `settings`: for Never, the history file is removed
// and nothing is recorded; otherwise the stored list is pruned by pruning_retention, the record
// goes first and the list is cut to history_cap.
Result<void> insert_history_record(Record record, const LoadedSettings& settings, std::uint64_t now);

// The history-owner steps of a new sign-in: the history stays when it belongs to that user id;
// otherwise it is cleared and the new owner recorded (an empty id leaves no owner).
Result<void> claim_history(std::string_view user_id);

// Applies `retention` to the stored history: removes the file for Never, prunes and saves
// otherwise (also when nothing was removed: a missing file becomes "[]", a damaged one is kept
// aside as update_history does and replaced by "[]").
Result<void> enforce_history_retention(HistoryRetention retention);

// ---- the rounds' records, written by a thread of their own ----
//
// A round hands its record over and goes on: a history file that is slow or hangs (a network home
// that stopped answering) never holds up a paste, another round or the program's end. The writer
// takes whatever waits at once and makes it one read and one write of the file, with the same
// outcome as making the writes one by one in the order they were handed over.

// Stores a round's record (insert_history_record under the retention of `settings`). `order`
// places it among this run's records: a record of a round spoken later that was stored first (its
// answer came sooner) stays above it, so that the history reads in the order spoken.
void queue_history_record(Record record, const LoadedSettings& settings, std::uint64_t order);
// Marks the records of `id` as written (the keys went out after the record was stored).
void queue_history_written(const std::string& id);
// Waits until every handed-over write is made, at most `bound`; false when some are still left.
bool flush_history_writes(std::chrono::milliseconds bound);
// The writes handed over and not yet made.
std::size_t pending_history_writes();

// Sets `written` on every record of `id`; true when one was found. The file is written only then:
// a history that no longer holds the record (cleared, retention Never) is left as it is.
Result<bool> mark_history_written(std::string_view id);

#ifdef VELLAMOR_TESTING
// Runs `hook` at every read and write of history.json, with the history lock held, so that a test
// can hold the file up as a file system that stopped answering would; an empty function removes it.
void set_history_file_hook_for_tests(std::function<void()> hook);
#endif

struct HistoryTiming {
  std::chrono::milliseconds retention_period = std::chrono::hours(1);
  // How long the program's end waits for the rounds' records still to be written. Whatever waits,
  // that is at most two rewrites of the file (the one in hand and one for the rest); a slow home
  // may take a second or two for each, and a logout waits far longer than this before it kills.
  std::chrono::milliseconds flush_at_exit = std::chrono::seconds(5);
};
inline constexpr HistoryTiming kHistoryTiming{};

// One pass of the retention thread: enforces the stored retention, or, when settings.json is
// there but did not parse, prunes nothing (its defaults would delete the user's older history)
// and logs why. Failures are logged.
void history_retention_pass();

// Body of the history retention thread: a retention pass at once when `pass_at_start` (the start's
// own pass, kept off the main thread so that a history file that hangs cannot hold up the start),
// then one every period. Runs for the life of the process.
void run_history_retention(HistoryTiming timing = kHistoryTiming, bool pass_at_start = false);

}  // namespace vellamor
