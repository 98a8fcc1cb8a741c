#include "history.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "log.h"
#include "platform/files.h"
#include "platform/json.h"
#include "settings.h"

namespace vellamor {
namespace {

// Versioned so that a later change of the tag's form can never match an old file by accident.
constexpr std::string_view kOwnerPrefix = "vellamor/history-owner/v1:";

std::recursive_mutex& history_mutex() {
  static std::recursive_mutex m;
  return m;
}

Result<void> remove_if_present(const std::optional<std::filesystem::path>& path, std::string_view step) {
  if (!path) return {};
  if (::unlink(path->c_str()) == 0 || errno == ENOENT) return {};
  return fail(std::string(step) + ": " + std::strerror(errno));
}

#ifdef VELLAMOR_TESTING
std::function<void()>& file_hook() {
  static std::function<void()> hook;
  return hook;
}
#endif

// Every read and write of history.json passes here, with the history lock held.
void touching_history_file() {
#ifdef VELLAMOR_TESTING
  if (file_hook()) file_hook()();
#endif
}

}  // namespace

#ifdef VELLAMOR_TESTING
void set_history_file_hook_for_tests(std::function<void()> hook) {
  auto hold = hold_history();
  file_hook() = std::move(hook);
}
#endif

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
  std::string text;
  switch (files::read_file(*path, text, files::kSmallStateFileReadLimit)) {
    case files::ReadOutcome::Missing: break;
    case files::ReadOutcome::Ok: return;  // owned already; its owner is compared at the next sign-in
    // Something is there that names no owner. The next sign-in replaces it; until then the
    // history is not claimed for anyone.
    case files::ReadOutcome::Failed:
      log_line("history owner not recorded: read history owner: " + files::errno_text(errno));
      return;
    case files::ReadOutcome::TooLarge:
      log_line("history owner not recorded: history-owner is larger than " +
               std::to_string(files::kSmallStateFileReadLimit) + " bytes");
      return;
    case files::ReadOutcome::NotRegular:
      log_line("history owner not recorded: history-owner is not a regular file");
      return;
  }
  if (auto made = files::create_private_directories(path->parent_path()); !made) {
    log_line("history owner not recorded: create config dir: " + made.error());
    return;
  }
  // Never replaces an owner file that appeared meanwhile.
  if (auto w = files::write_private_file(*path, history_owner_digest(user_id), files::Replace::No); !w)
    log_line("history owner not recorded: write history owner: " + w.error());
}

Result<void> forget_history_owner() { return remove_if_present(history_owner_path(), "forget history owner"); }

Result<void> clear_history_file() {
  auto hold = hold_history();
  touching_history_file();
  return remove_if_present(history_path(), "clear history");
}

std::unique_lock<std::recursive_mutex> hold_history() { return std::unique_lock(history_mutex()); }

std::string history_file_text(const std::vector<Record>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    json::Ordered o;
    o["id"] = r.id;
    o["at"] = r.at;
    o["text"] = r.text;
    o["written"] = r.written;
    if (i) out += ',';
    out += json::dump(o);
  }
  out += ']';
  return out;
}

std::optional<std::vector<Record>> parse_history(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto doc = json::parse(text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<Record> out;
  out.reserve(doc->size());
  for (const auto& item : *doc) {
    if (!item.is_object()) return std::nullopt;
    auto id = json::required_member<std::string>(item, "id", json::as_string<json::Sorted>);
    auto at = json::required_member<std::uint64_t>(item, "at", json::as_u64<json::Sorted>);
    auto body = json::required_member<std::string>(item, "text", json::as_string<json::Sorted>);
    // A null `written` is a value of the wrong type, not an absent one.
    auto written = json::optional_member<bool>(item, "written", json::as_bool<json::Sorted>, false);
    if (!id || !at || !body || !written) return std::nullopt;
    out.push_back(Record{std::move(*id), *at, std::move(*body), written->value_or(false)});
  }
  return out;
}

std::vector<Record> load_history() {
  auto hold = hold_history();
  auto path = history_path();
  if (!path) return {};
  touching_history_file();
  std::string text;
  if (files::read_file(*path, text, files::kStateFileReadLimit) != files::ReadOutcome::Ok) return {};
  return parse_history(text).value_or(std::vector<Record>{});
}

Result<void> save_history(const std::vector<Record>& records) {
  auto hold = hold_history();
  auto path = history_path();
  if (!path) return fail("cannot locate a config directory");
  touching_history_file();
  if (auto made = files::create_private_directories(path->parent_path()); !made)
    return fail("create config dir: " + made.error());
  if (auto w = files::write_private_file(*path, history_file_text(records)); !w) return fail("write history: " + w.error());
  return {};
}

std::vector<Record> prune_history(std::vector<Record> records, HistoryRetention retention, std::uint64_t now) {
  std::uint64_t span = 0;
  switch (retention) {
    case HistoryRetention::Forever: return records;
    case HistoryRetention::Never: return {};
    case HistoryRetention::Days30: span = 2592000; break;
    case HistoryRetention::Days7: span = 604800; break;
    case HistoryRetention::Day1: span = 86400; break;
  }
  std::erase_if(records, [&](const Record& r) { return (now >= r.at ? now - r.at : 0) > span; });
  return records;
}

namespace {

// The stored records for a change that will write the file back. A file that is there but cannot
// be used is first moved aside, so that the fresh history written over it does not cost the user
// every earlier dictation.
Result<std::vector<Record>> load_history_for_change() {
  auto path = history_path();
  if (!path) return std::vector<Record>{};
  touching_history_file();
  std::string text;
  std::string why = "did not parse";
  switch (files::read_file(*path, text, files::kStateFileReadLimit)) {
    case files::ReadOutcome::Missing: return std::vector<Record>{};
    case files::ReadOutcome::TooLarge:
      // Not read at all: parsing it would cost several times its size in memory.
      why = "is larger than " + std::to_string(files::kStateFileReadLimit) + " bytes";
      break;
    case files::ReadOutcome::NotRegular: {
      // A directory in the file's place holds no history to keep; the save reports it. Anything
      // else (a FIFO, a device, a socket) is no history either, and is moved aside like a damaged one.
      std::error_code ec;
      if (std::filesystem::is_directory(*path, ec)) return std::vector<Record>{};
      why = "is not a regular file";
      break;
    }
    case files::ReadOutcome::Failed:
      // Out of descriptors or memory, an I/O error: the file may well be sound, so it is neither
      // moved aside nor written over; the change waits for a read that works.
      return fail("read history: " + files::errno_text(errno));
    case files::ReadOutcome::Ok:
      if (auto records = parse_history(text)) return std::move(*records);
      break;
  }
  auto kept = files::keep_damaged(*path);
  if (!kept) return fail("keep damaged history: " + kept.error());
  log_line("history.json " + why + "; kept as " + *kept);
  return std::vector<Record>{};
}

}  // namespace

Result<void> update_history(const std::function<void(std::vector<Record>&)>& change) {
  auto hold = hold_history();
  auto records = TRY(load_history_for_change());
  change(records);
  return save_history(records);
}

std::optional<HistoryRetention> pruning_retention(const LoadedSettings& settings) {
  if (settings.status == SettingsFile::Unusable) return std::nullopt;
  return settings.settings.history_retention;
}

namespace {

// `above`: how many of the newest records stay above the new one.
using RecordsAbove = std::function<std::size_t(const std::vector<Record>&)>;

// The stored list with a new record under a retention other than Never: pruned, the record placed,
// cut to history_cap.
void place_record(std::vector<Record>& records, Record record, std::optional<HistoryRetention> retention,
                  std::uint64_t now, const RecordsAbove& above) {
  if (retention) records = prune_history(std::move(records), *retention, now);
  const std::size_t at = above ? std::min(above(records), records.size()) : 0;
  records.insert(records.begin() + static_cast<std::ptrdiff_t>(at), std::move(record));
  if (records.size() > history_cap) records.resize(history_cap);
}

}  // namespace

Result<void> insert_history_record(Record record, const LoadedSettings& settings, std::uint64_t now) {
  const auto retention = pruning_retention(settings);
  if (retention == HistoryRetention::Never) return clear_history_file();
  return update_history([&](std::vector<Record>& records) { place_record(records, std::move(record), retention, now, {}); });
}

namespace {

// Sets `written` on every record of `id`; true when one was found.
bool set_written(std::vector<Record>& records, std::string_view id) {
  bool found = false;
  for (auto& r : records) {
    if (r.id != id) continue;
    found = true;
    r.written = true;
  }
  return found;
}

}  // namespace

Result<bool> mark_history_written(std::string_view id) {
  auto hold = hold_history();
  auto records = TRY(load_history_for_change());
  if (!set_written(records, id)) return false;
  TRY(save_history(records));
  return true;
}

namespace {

// One write handed over by a round.
struct HistoryWrite {
  enum class Kind : std::uint8_t { Insert, MarkWritten } kind = Kind::Insert;
  Record record;  // Insert: the record; MarkWritten: its id
  std::optional<HistoryRetention> retention;
  std::uint64_t order = 0;
};

// The writer: one thread, started with the first write. It takes everything queued at once and
// makes it one read and one write of the file, so that a slow file costs one rewrite however many
// rounds are waiting, and the program's end flushes them all in the time of one.
class HistoryWriter {
 public:
  void push(HistoryWrite write) {
    std::lock_guard g(m_);
    if (write.kind == HistoryWrite::Kind::Insert) drop_beyond_cap();
    queue_.push_back(std::move(write));
    cv_.notify_all();
    if (!started_) start();
    if (inline_) drain_inline();
  }

  bool flush(std::chrono::milliseconds bound) {
    std::unique_lock l(m_);
    return done_cv_.wait_for(l, bound, [&] { return queue_.empty() && in_hand_ == 0; });
  }

  std::size_t pending() {
    std::lock_guard g(m_);
    return queue_.size() + in_hand_;
  }

 private:
  // While the file hangs the queue grows by one record per round. A history keeps the newest
  // history_cap records, so an insert with that many newer ones queued behind it could never stay
  // in the file: it is dropped here rather than kept in memory for good. The writes the writer has
  // in hand are not counted: with them, at most twice the cap waits in memory.
  void drop_beyond_cap() {
    std::size_t inserts = 0;
    for (const auto& w : queue_) inserts += w.kind == HistoryWrite::Kind::Insert;
    if (inserts < history_cap) return;
    auto oldest = std::find_if(queue_.begin(), queue_.end(),
                               [](const HistoryWrite& w) { return w.kind == HistoryWrite::Kind::Insert; });
    const std::string id = oldest->record.id;
    queue_.erase(oldest);
    std::erase_if(queue_, [&](const HistoryWrite& w) { return w.record.id == id; });
    if (!told_dropped_) log_line("history writes are held up; the oldest queued record gave way to newer ones");
    told_dropped_ = true;
  }

  void start() {
    started_ = true;
    if (auto s = spawn_detached([this] { run(); }); !s) {
      // Without its thread the writes are made by the rounds themselves, as before.
      log_line("history writer not started: " + s.error());
      inline_ = true;
    }
  }

  void drain_inline() {
    std::deque<HistoryWrite> batch;
    batch.swap(queue_);
    apply(batch);
  }

  void run() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return !queue_.empty(); });
      std::deque<HistoryWrite> batch;
      batch.swap(queue_);
      in_hand_ = batch.size();
      l.unlock();
      apply(batch);
      l.lock();
      in_hand_ = 0;
      if (queue_.empty()) {
        told_dropped_ = false;
        done_cv_.notify_all();
      }
    }
  }

  // The writes in the order they were handed over, on one read of the file, written once: the
  // same file as making them one by one. A retention Never empties the list and leaves no file
  // unless a later insert writes one anew; a mark applies to the records stored before it.
  // History errors never change a round's outcome; they are dropped as the round's own write was.
  void apply(const std::deque<HistoryWrite>& batch) {
    auto hold = hold_history();
    enum class File : std::uint8_t { Unread, Stored, Removed, Unreadable } file = File::Unread;
    std::vector<Record> records;
    bool changed = false;
    // The list as stored, read the first time a write needs it; after a removal it is empty.
    auto readable = [&] {
      if (file == File::Unread) {
        auto stored = load_history_for_change();
        file = stored ? File::Stored : File::Unreadable;
        if (stored) records = std::move(*stored);
      }
      return file != File::Unreadable;
    };
    const std::uint64_t now = unix_now();
    for (const HistoryWrite& w : batch) {
      if (w.kind == HistoryWrite::Kind::MarkWritten) {
        if (readable() && set_written(records, w.record.id)) changed = true;
        continue;
      }
      if (w.retention == HistoryRetention::Never) {
        records.clear();
        file = File::Removed;
        continue;
      }
      if (!readable()) continue;
      const std::uint64_t order = w.order;
      auto above = [this, order](const std::vector<Record>& stored) {
        std::size_t n = 0;
        while (n < stored.size() && placed_order(stored[n].id) > order) ++n;
        return n;
      };
      place_record(records, w.record, w.retention, now, above);
      file = File::Stored;
      changed = true;
      placed_.emplace_back(w.record.id, order);
      if (placed_.size() > history_cap) placed_.pop_front();
    }
    if (file == File::Removed) (void)clear_history_file();
    else if (file == File::Stored && changed) (void)save_history(records);
  }

  // The order of a record this writer stored (0 for any other: it was spoken before them all).
  std::uint64_t placed_order(const std::string& id) const {
    for (const auto& [placed_id, order] : placed_)
      if (placed_id == id) return order;
    return 0;
  }

  std::mutex m_;
  std::condition_variable cv_, done_cv_;
  std::deque<HistoryWrite> queue_;
  std::size_t in_hand_ = 0;  // the writes taken from the queue and not yet made
  bool started_ = false, inline_ = false, told_dropped_ = false;
  // Touched by the writer's thread alone (or under m_ when it could not be started).
  std::deque<std::pair<std::string, std::uint64_t>> placed_;
};

HistoryWriter& history_writer() {
  static HistoryWriter* writer = new HistoryWriter;  // its thread outlives every static destructor
  return *writer;
}

}  // namespace

void queue_history_record(Record record, const LoadedSettings& settings, std::uint64_t order) {
  history_writer().push(HistoryWrite{HistoryWrite::Kind::Insert, std::move(record), pruning_retention(settings), order});
}

void queue_history_written(const std::string& id) {
  HistoryWrite w;
  w.kind = HistoryWrite::Kind::MarkWritten;
  w.record.id = id;
  history_writer().push(std::move(w));
}

bool flush_history_writes(std::chrono::milliseconds bound) { return history_writer().flush(bound); }

std::size_t pending_history_writes() { return history_writer().pending(); }

Result<void> claim_history(std::string_view user_id) {
  // One step for the round's insertions: none lands between the owner check and the clear.
  auto hold = hold_history();
  auto owner = history_owner_path();
  if (!owner) return {};
  if (!user_id.empty()) {
    std::string text;
    if (files::read_file(*owner, text, files::kSmallStateFileReadLimit) == files::ReadOutcome::Ok &&
        trim_white_space(text) == history_owner_digest(user_id))
      return {};
  }
  TRY(clear_history_file());
  if (user_id.empty()) return forget_history_owner();
  if (auto made = files::create_private_directories(owner->parent_path()); !made)
    return fail("create config dir: " + made.error());
  if (auto w = files::write_private_file(*owner, history_owner_digest(user_id)); !w)
    return fail("write history owner: " + w.error());
  return {};
}

Result<void> enforce_history_retention(HistoryRetention retention) {
  if (retention == HistoryRetention::Never) return clear_history_file();
  return update_history([&](std::vector<Record>& records) { records = prune_history(std::move(records), retention, unix_now()); });
}

void history_retention_pass() {
  const LoadedSettings settings = load_settings_checked();
  auto retention = pruning_retention(settings);
  if (!retention) {
    log_line("history retention not enforced: settings.json " + settings.why_unusable);
    return;
  }
  if (auto done = enforce_history_retention(*retention); !done)
    log_line("history retention not enforced: " + done.error());
}

void run_history_retention(HistoryTiming timing, bool pass_at_start) {
  if (pass_at_start) history_retention_pass();
  for (;;) {
    std::this_thread::sleep_for(timing.retention_period);
    history_retention_pass();
  }
}

}  // namespace vellamor
