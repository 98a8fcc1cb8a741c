#include "platform/x11_selections.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/x11_xtest.h"

namespace vellamor::x11 {

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
using XReply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
XReply<T> take(T* reply) {
  return XReply<T>(reply, &std::free);
}

// STRING is ISO Latin-1; a character beyond it becomes '?', and so does a broken UTF-8 sequence.
std::string utf8_to_latin1(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > in.size()) {
      out += '?';
      ++i;
      continue;
    }
    std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    i += len;
  }
  return out;
}

std::string latin1_to_utf8(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

enum class Op { Read, Save, Offer, Clear };

// What the selection thread answers a command with: a read's text (an offer or a clear answers
// an empty one), or what a save kept.
struct Answer {
  Result<std::string> text = std::string();
  SavedContents saved;
};

struct Command {
  Op op;
  Selection selection;
  SelectionContents contents;  // of an offer
  std::size_t max_bytes = 0;   // of a save
  std::promise<Answer> reply;
};

const char* const kLost = "the connection to the X server was lost";
constexpr const char* kUtf8Name = "UTF8_STRING";
const char* const kStringName = "STRING";

// Some owners answer any target with whatever they hold (an image under UTF8_STRING): only a
// text type counts as text.
Result<std::string> decode_text(std::string_view type, std::uint8_t format, const std::string& bytes) {
  if (format != 8) return fail("read selection: no text form");
  if (type == kStringName) return latin1_to_utf8(bytes);
  if (type == kUtf8Name || type == "text/plain;charset=utf-8" || type == "TEXT") return bytes;
  return fail("read selection: no text form");
}

// The text of a selection's forms, as a read of it gives it: UTF8_STRING when offered, else
// STRING. `form` finds the type, format and bytes of a target.
template <class Find>
Result<std::string> text_among(Find form) {
  for (const char* target : {kUtf8Name, kStringName})
    if (auto f = form(target)) return decode_text(std::get<0>(*f), std::get<1>(*f), *std::get<2>(*f));
  return fail("read selection: no text form");
}

// Targets of the selection protocol itself, which a save does not copy: the program answers
// them on its own when it offers the saved forms again.
bool protocol_target(std::string_view name) {
  static constexpr std::string_view kProtocol[] = {"TARGETS", "TIMESTAMP", "MULTIPLE", "DELETE", "SAVE_TARGETS",
                                                   "x-kde-passwordManagerHint"};
  return name.empty() || name.starts_with("INSERT_") ||
         std::find(std::begin(kProtocol), std::end(kProtocol), name) != std::end(kProtocol);
}

std::string selection_name(int index) { return index == 0 ? "CLIPBOARD" : "PRIMARY"; }

}  // namespace

SelectionContents SelectionContents::of_text(const std::string& text, bool exclude_from_history) {
  SelectionContents contents;
  contents.exclude_from_history = exclude_from_history;
  contents.forms = {{kUtf8Name, kUtf8Name, 8, text},
                    {kStringName, kStringName, 8, utf8_to_latin1(text)},
                    {"TEXT", kUtf8Name, 8, text},
                    {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, text}};
  return contents;
}

std::optional<std::string> SelectionContents::text() const {
  using Found = std::optional<std::tuple<std::string_view, std::uint8_t, const std::string*>>;
  auto text = text_among([&](std::string_view target) -> Found {
    for (const auto& f : forms)
      if (f.target == target) return std::make_tuple(std::string_view(f.type), f.format, &f.bytes);
    return std::nullopt;
  });
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::size_t SelectionContents::bytes() const {
  std::size_t total = 0;
  for (const auto& f : forms) total += f.bytes.size();
  return total;
}

class SelectionClient {
 public:
  static Result<std::shared_ptr<SelectionClient>> start();
  ~SelectionClient();

  // Hands a command to the thread and waits for its answer, at most `wait`.
  Answer call(std::unique_ptr<Command> command);
  // A connection the server has closed counts as gone at once, before the thread notices: a
  // caller that saw a command fail with it gets a new connection for its next one.
  bool alive() {
    std::lock_guard g(queue_mutex_);
    return !dead_ && xcb_connection_has_error(conn_) == 0;
  }
  std::uint64_t served(int index) const { return served_[index].load(); }

 private:
  struct Form {
    xcb_atom_t target, type;
    std::uint8_t format;
    std::shared_ptr<const std::string> bytes;
  };
  struct Owned {
    bool owned = false;
    std::vector<Form> forms;
    bool exclude = false;
    xcb_timestamp_t time = 0;
  };
  // The one conversion in flight on a selection.
  struct Conversion {
    bool active = false;
    bool incremental = false;
    xcb_atom_t target = XCB_NONE;
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 0;
    std::string data;
    Clock::time_point deadline;
  };
  enum class Outcome { Done, Refused, Silent, TooLarge };
  // A read or a save of one selection: conversions one after the other, all within one limit.
  struct Job {
    Op op;
    std::vector<std::promise<Answer>> waiters;  // reads made meanwhile join a read in flight
    std::size_t max_bytes = 0;
    Clock::time_point limit;
    bool whole = false;          // a save still after every form, not only the text
    bool listed_known = false;   // the owner's TARGETS has been read
    std::vector<xcb_atom_t> listed;                  // the forms to keep, in the owner's order
    std::vector<std::optional<SelectionForm>> got;   // per listed target
    std::deque<std::size_t> pending;                 // indexes into `listed`, in asking order
    std::size_t total = 0;
    bool exclude = false;
    std::string text_only;
  };
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property, type;
    std::uint8_t format;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point deadline;
  };
  enum Atom {
    kClipboard, kTargets, kTimestamp, kUtf8, kHint, kIncr, kPropClipboard, kPropPrimary, kPropTime, kAtomCount
  };

  SelectionClient() = default;
  void run();
  void die();
  void handle_command(std::unique_ptr<Command> command);
  void handle_event(xcb_generic_event_t* event);
  void handle_request(const xcb_selection_request_event_t& request);
  void handle_notify(const xcb_selection_notify_event_t& notify);
  void handle_property(const xcb_property_notify_event_t& notify);
  void handle_timeouts();
  Result<void> take_ownership(int index, const SelectionContents& contents);
  void next_job(int index);
  void convert(int index, xcb_atom_t target);
  bool within_limit(int index, std::size_t more) const;
  void converted(int index, Outcome outcome);
  void text_step(int index, Conversion& c, Outcome outcome);
  void save_step(int index, Conversion& c, Outcome outcome);
  void list_targets(Job& job, const Conversion& c);
  void give_up(int index, std::string reason, bool may_ask_again, bool refused = false);
  void finish_job(int index, Answer answer);
  Result<std::string> owned_text(int index);
  SelectionContents owned_contents(int index);
  void continue_transfer(Transfer& transfer);
  Result<xcb_timestamp_t> server_time();
  std::optional<xcb_window_t> owner_of(xcb_atom_t selection);
  int index_of(xcb_atom_t selection) const;
  xcb_atom_t selection_atom(int index) const { return index == 0 ? atoms_[kClipboard] : xcb_atom_t{XCB_ATOM_PRIMARY}; }
  std::vector<std::string> names_of(const std::vector<xcb_atom_t>& atoms);
  std::vector<xcb_atom_t> atoms_of(const std::vector<std::string>& names);
  std::optional<int> poll_timeout_ms() const;

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = XCB_NONE;
  std::array<xcb_atom_t, kAtomCount> atoms_{};
  std::size_t chunk_bytes_ = 0;
  int wake_fd_ = -1;
  SelectionTiming timing_ = kSelectionTiming;

  std::mutex queue_mutex_;
  std::deque<std::unique_ptr<Command>> queue_;
  bool dead_ = false;

  // Thread-only state.
  std::array<Owned, 2> owned_;
  // Forms of our contents handed to a requestor, per selection (read by other threads).
  std::array<std::atomic<std::uint64_t>, 2> served_{};
  // Where each selection's conversions arrive. A property that an owner may still write to (a
  // conversion given up on) is never used again.
  std::array<xcb_atom_t, 2> property_{};
  unsigned retired_ = 0;
  std::array<Conversion, 2> conversions_;
  std::array<std::deque<Job>, 2> jobs_;
  std::vector<Transfer> transfers_;
  std::deque<XReply<xcb_generic_event_t>> held_events_;
  std::unordered_map<xcb_atom_t, std::string> names_;
  std::unordered_map<std::string, xcb_atom_t> interned_;
};

Result<std::shared_ptr<SelectionClient>> SelectionClient::start() {
  auto display = Display::open();
  if (!display) return fail("clipboard: no X display: " + display.error());
  std::shared_ptr<SelectionClient> client(new SelectionClient());
  client->conn_ = display->release();
  xcb_connection_t* c = client->conn_;

  static constexpr std::array<const char*, kAtomCount> names = {
      "CLIPBOARD", "TARGETS", "TIMESTAMP", kUtf8Name, "x-kde-passwordManagerHint", "INCR", "VELLAMOR_CLIPBOARD",
      "VELLAMOR_PRIMARY", "VELLAMOR_TIME"};
  std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies;
  for (int i = 0; i < kAtomCount; ++i) cookies[i] = xcb_intern_atom(c, 0, std::strlen(names[i]), names[i]);
  for (int i = 0; i < kAtomCount; ++i) {
    auto reply = take(xcb_intern_atom_reply(c, cookies[i], nullptr));
    if (!reply) return fail(std::string("clipboard: intern atom ") + names[i] + ": " + connection_error_text(xcb_connection_has_error(c)));
    client->atoms_[i] = reply->atom;
    client->names_[reply->atom] = names[i];
    client->interned_[names[i]] = reply->atom;
  }
  client->property_ = {client->atoms_[kPropClipboard], client->atoms_[kPropPrimary]};

  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  if (!screen) return fail("clipboard: the X server has no screen");
  // The server's core request limit, not the BIG-REQUESTS one: peers that read a larger text
  // expect INCR beyond it. A ChangeProperty request carries 24 bytes besides the data; the rest
  // stays a whole number of 32-bit items.
  client->chunk_bytes_ = std::size_t{setup->maximum_request_length} * 4 - 24;

  client->window_ = xcb_generate_id(c);
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, client->window_, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  if (xcb_flush(c) <= 0) return fail("clipboard: create window: " + connection_error_text(xcb_connection_has_error(c)));

  client->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (client->wake_fd_ < 0) return fail(std::string("clipboard: eventfd: ") + std::strerror(errno));
  auto started = spawn_detached([client] { client->run(); });
  if (!started) return fail("clipboard: " + started.error());
  return client;
}

SelectionClient::~SelectionClient() {
  if (conn_) xcb_disconnect(conn_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Answer SelectionClient::call(std::unique_ptr<Command> command) {
  const Op op = command->op;
  auto answer = command->reply.get_future();
  {
    std::lock_guard g(queue_mutex_);
    if (dead_) return Answer{fail(kLost)};
    queue_.push_back(std::move(command));
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  const bool reads = op == Op::Read || op == Op::Save;
  auto wait = timing_.thread_wait + (reads ? timing_.read_limit : std::chrono::milliseconds(0));
  if (answer.wait_for(wait) != std::future_status::ready) return Answer{fail("the selection thread did not answer in time")};
  return answer.get();
}

void SelectionClient::die() {
  std::deque<std::unique_ptr<Command>> left;
  {
    std::lock_guard g(queue_mutex_);
    dead_ = true;
    left.swap(queue_);
  }
  for (auto& command : left) command->reply.set_value(Answer{fail(kLost)});
  for (int i = 0; i < 2; ++i)
    while (!jobs_[i].empty()) finish_job(i, Answer{fail(kLost)});
  transfers_.clear();
}

int SelectionClient::index_of(xcb_atom_t selection) const {
  if (selection == atoms_[kClipboard]) return 0;
  if (selection == XCB_ATOM_PRIMARY) return 1;
  return -1;
}

std::optional<xcb_window_t> SelectionClient::owner_of(xcb_atom_t selection) {
  auto reply = take(xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, selection), nullptr));
  if (!reply) return std::nullopt;
  return reply->owner;
}

// Atom names and atoms, asked of the server once each; an atom the server does not know has no
// name (empty), and a name it cannot intern gives None.
std::vector<std::string> SelectionClient::names_of(const std::vector<xcb_atom_t>& atoms) {
  std::vector<std::pair<xcb_atom_t, xcb_get_atom_name_cookie_t>> asked;
  for (xcb_atom_t atom : atoms)
    if (atom != XCB_NONE && !names_.contains(atom)) asked.emplace_back(atom, xcb_get_atom_name(conn_, atom));
  for (auto& [atom, cookie] : asked) {
    auto reply = take(xcb_get_atom_name_reply(conn_, cookie, nullptr));
    if (!reply) continue;
    std::string name(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
    interned_[name] = atom;
    names_[atom] = std::move(name);
  }
  std::vector<std::string> out;
  for (xcb_atom_t atom : atoms) {
    auto it = names_.find(atom);
    out.push_back(it == names_.end() ? std::string() : it->second);
  }
  return out;
}

std::vector<xcb_atom_t> SelectionClient::atoms_of(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, xcb_intern_atom_cookie_t>> asked;
  for (const auto& name : names)
    if (!interned_.contains(name)) asked.emplace_back(name, xcb_intern_atom(conn_, 0, name.size(), name.data()));
  for (auto& [name, cookie] : asked) {
    auto reply = take(xcb_intern_atom_reply(conn_, cookie, nullptr));
    if (!reply) continue;
    names_[reply->atom] = name;
    interned_[name] = reply->atom;
  }
  std::vector<xcb_atom_t> out;
  for (const auto& name : names) {
    auto it = interned_.find(name);
    out.push_back(it == interned_.end() ? xcb_atom_t{XCB_NONE} : it->second);
  }
  return out;
}

// A time stamp from the server: a zero-length append to a property of our own window comes back
// as a PropertyNotify that carries the server's time. Events that arrive meanwhile are kept for
// the main loop.
Result<xcb_timestamp_t> SelectionClient::server_time() {
  xcb_change_property(conn_, XCB_PROP_MODE_APPEND, window_, atoms_[kPropTime], XCB_ATOM_INTEGER, 32, 0, nullptr);
  xcb_flush(conn_);
  while (auto* event = xcb_wait_for_event(conn_)) {
    auto held = take(event);
    if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(event);
      if (p->window == window_ && p->atom == atoms_[kPropTime]) return p->time;
    }
    held_events_.push_back(std::move(held));
  }
  return fail(kLost);
}

void SelectionClient::run() {
  const int fd = xcb_get_file_descriptor(conn_);
  for (;;) {
    std::deque<std::unique_ptr<Command>> commands;
    {
      std::lock_guard g(queue_mutex_);
      commands.swap(queue_);
    }
    std::uint64_t drained;
    (void)!::read(wake_fd_, &drained, sizeof drained);
    for (auto& command : commands) handle_command(std::move(command));

    for (;;) {
      XReply<xcb_generic_event_t> event(nullptr, &std::free);
      if (!held_events_.empty()) {
        event = std::move(held_events_.front());
        held_events_.pop_front();
      } else {
        event = take(xcb_poll_for_event(conn_));
      }
      if (!event) break;
      handle_event(event.get());
    }
    handle_timeouts();
    xcb_flush(conn_);
    if (xcb_connection_has_error(conn_)) {
      die();
      return;
    }
    if (!held_events_.empty()) continue;

    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    auto timeout = poll_timeout_ms();
    ::poll(fds, 2, timeout ? *timeout : -1);
  }
}

std::optional<int> SelectionClient::poll_timeout_ms() const {
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (int index = 0; index < 2; ++index)
    if (conversions_[index].active) consider(std::min(conversions_[index].deadline, jobs_[index].front().limit));
  for (const auto& transfer : transfers_) consider(transfer.deadline);
  if (!next) return std::nullopt;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

void SelectionClient::handle_command(std::unique_ptr<Command> command) {
  const int index = static_cast<int>(command->selection);
  switch (command->op) {
    case Op::Read:
    case Op::Save: {
      auto& jobs = jobs_[index];
      if (command->op == Op::Read && !jobs.empty() && jobs.front().op == Op::Read) {
        jobs.front().waiters.push_back(std::move(command->reply));
        return;
      }
      Job job{.op = command->op, .max_bytes = command->max_bytes, .whole = command->op == Op::Save};
      job.waiters.push_back(std::move(command->reply));
      jobs.push_back(std::move(job));
      return next_job(index);
    }
    case Op::Offer: {
      auto taken = take_ownership(index, command->contents);
      return command->reply.set_value(taken ? Answer{} : Answer{fail(taken.error())});
    }
    case Op::Clear: {
      auto owner = owner_of(selection_atom(index));
      if (!owner) return command->reply.set_value(Answer{fail(kLost)});
      if (*owner == window_) {
        auto time = server_time();
        if (!time) return command->reply.set_value(Answer{fail(time.error())});
        xcb_set_selection_owner(conn_, XCB_NONE, selection_atom(index), *time);
      }
      owned_[index] = Owned{};
      return command->reply.set_value(Answer{});
    }
  }
}

Result<void> SelectionClient::take_ownership(int index, const SelectionContents& contents) {
  std::vector<std::string> names;
  for (const auto& f : contents.forms) {
    names.push_back(f.target);
    names.push_back(f.type);
  }
  const auto atoms = atoms_of(names);
  Owned mine{.owned = true, .exclude = contents.exclude_from_history};
  for (std::size_t i = 0; i < contents.forms.size(); ++i) {
    const auto& f = contents.forms[i];
    const xcb_atom_t target = atoms[2 * i], type = atoms[2 * i + 1];
    const bool known = std::any_of(mine.forms.begin(), mine.forms.end(), [&](const Form& m) { return m.target == target; });
    if (target == XCB_NONE || type == XCB_NONE || known) continue;
    mine.forms.push_back(Form{target, type, f.format, std::make_shared<const std::string>(f.bytes)});
  }
  auto time = server_time();
  if (!time) return fail(time.error());
  xcb_set_selection_owner(conn_, window_, selection_atom(index), *time);
  auto owner = owner_of(selection_atom(index));
  if (!owner) return fail(kLost);
  if (*owner != window_) return fail("offer selection: the X server did not hand it over");
  mine.time = *time;
  owned_[index] = std::move(mine);
  return {};
}

Result<std::string> SelectionClient::owned_text(int index) {
  using Found = std::optional<std::tuple<std::string_view, std::uint8_t, const std::string*>>;
  const Owned& mine = owned_[index];
  return text_among([&](std::string_view target) -> Found {
    for (const auto& f : mine.forms) {
      if (names_of({f.target, f.type})[0] != target) continue;
      const auto type = names_.find(f.type);  // known now, unless the server has no name for it
      return std::make_tuple(type == names_.end() ? std::string_view() : std::string_view(type->second), f.format,
                             f.bytes.get());
    }
    return std::nullopt;
  });
}

SelectionContents SelectionClient::owned_contents(int index) {
  const Owned& mine = owned_[index];
  SelectionContents contents{.exclude_from_history = mine.exclude};
  for (const auto& f : mine.forms) {
    auto names = names_of({f.target, f.type});
    contents.forms.push_back(SelectionForm{names[0], names[1], f.format, *f.bytes});
  }
  return contents;
}

// Starts the job at the front of the selection's queue; one that needs no conversion (nobody
// owns the selection, or the program does) is answered at once and the next one starts.
void SelectionClient::next_job(int index) {
  while (!jobs_[index].empty() && !conversions_[index].active) {
    Job& job = jobs_[index].front();
    const bool read = job.op == Op::Read;
    auto owner = owner_of(selection_atom(index));
    if (!owner) {
      finish_job(index, Answer{fail(kLost)});
    } else if (*owner == XCB_NONE) {
      finish_job(index, Answer{fail("read selection: nobody owns it")});
    } else if (*owner == window_) {
      // Asking the server would send the request back to this very thread.
      if (read) {
        finish_job(index, Answer{owned_text(index)});
      } else {
        Answer answer;
        if (owned_[index].owned) answer.saved.contents = owned_contents(index);
        finish_job(index, std::move(answer));
      }
    } else {
      job.limit = Clock::now() + timing_.read_limit;
      convert(index, read ? atoms_[kUtf8] : atoms_[kTargets]);
    }
  }
}

void SelectionClient::convert(int index, xcb_atom_t target) {
  Conversion& c = conversions_[index];
  c = Conversion{.active = true, .target = target, .deadline = Clock::now() + timing_.answer_wait};
  xcb_delete_property(conn_, window_, property_[index]);
  xcb_convert_selection(conn_, window_, selection_atom(index), target, property_[index], XCB_CURRENT_TIME);
}

// Whether `more` bytes of the conversion in flight still fit in the save's limit.
bool SelectionClient::within_limit(int index, std::size_t more) const {
  const Job& job = jobs_[index].front();
  return !job.whole || job.total + conversions_[index].data.size() + more <= job.max_bytes;
}

void SelectionClient::handle_event(xcb_generic_event_t* event) {
  switch (event->response_type & 0x7F) {
    case XCB_SELECTION_REQUEST:
      handle_request(*reinterpret_cast<xcb_selection_request_event_t*>(event));
      break;
    case XCB_SELECTION_NOTIFY:
      handle_notify(*reinterpret_cast<xcb_selection_notify_event_t*>(event));
      break;
    case XCB_PROPERTY_NOTIFY:
      handle_property(*reinterpret_cast<xcb_property_notify_event_t*>(event));
      break;
    case XCB_SELECTION_CLEAR: {
      auto& clear = *reinterpret_cast<xcb_selection_clear_event_t*>(event);
      const int index = index_of(clear.selection);
      if (index < 0) break;
      // The clear may be older than an ownership we took since; the server knows who owns it now.
      auto owner = owner_of(clear.selection);
      if (owner && *owner != window_) owned_[index] = Owned{};
      break;
    }
    default:
      // Errors of unchecked requests (a requestor window that vanished mid-transfer) end up here;
      // the transfer's own deadline drops it.
      break;
  }
}

void SelectionClient::handle_request(const xcb_selection_request_event_t& request) {
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = XCB_NONE;
  auto send = [&] {
    xcb_send_event(conn_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  };

  const int index = index_of(request.selection);
  const Owned* mine = index >= 0 ? &owned_[index] : nullptr;
  if (!mine || !mine->owned || (request.time != XCB_CURRENT_TIME && request.time < mine->time)) return send();
  // An obsolete requestor names no property: the target's name serves as one.
  const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
  const xcb_atom_t target = request.target;

  auto put = [&](xcb_atom_t type, std::uint8_t format, std::uint32_t units, const void* data) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, request.requestor, property, type, format, units, data);
    notify.property = property;
  };

  if (target == atoms_[kTargets]) {
    std::vector<xcb_atom_t> list = {atoms_[kTargets], atoms_[kTimestamp]};
    for (const auto& f : mine->forms) list.push_back(f.target);
    if (mine->exclude) list.push_back(atoms_[kHint]);
    put(XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(list.size()), list.data());
    return send();
  }
  if (target == atoms_[kTimestamp]) {
    const std::uint32_t time = mine->time;
    put(XCB_ATOM_INTEGER, 32, 1, &time);
    return send();
  }
  if (target == atoms_[kHint] && mine->exclude) {
    static const char secret[] = "secret";
    put(atoms_[kHint], 8, sizeof secret - 1, secret);
    return send();
  }

  auto form = std::find_if(mine->forms.begin(), mine->forms.end(), [&](const Form& f) { return f.target == target; });
  if (form == mine->forms.end()) return send();  // not a form we offer: refused with property None
  ++served_[index];
  const std::string& data = *form->bytes;
  if (data.size() <= chunk_bytes_) {
    put(form->type, form->format, static_cast<std::uint32_t>(data.size() / (form->format / 8)), data.data());
    return send();
  }
  // Too large for one request: INCR. Deleting the property is the requestor's call for the next
  // chunk, so its property changes must reach us before it learns of the transfer.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(conn_, request.requestor, XCB_CW_EVENT_MASK, &mask);
  const auto size = static_cast<std::uint32_t>(data.size());
  put(atoms_[kIncr], 32, 1, &size);
  transfers_.push_back(Transfer{request.requestor, property, form->type, form->format, form->bytes, 0,
                                Clock::now() + timing_.serve_stall});
  send();
}

void SelectionClient::continue_transfer(Transfer& transfer) {
  const std::size_t left = transfer.data->size() - std::min(transfer.offset, transfer.data->size());
  const std::size_t n = std::min(left, chunk_bytes_);
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, transfer.requestor, transfer.property, transfer.type,
                      transfer.format, static_cast<std::uint32_t>(n / (transfer.format / 8)),
                      transfer.data->data() + transfer.offset);
  // The zero-length chunk ends the transfer; the offset then points past the end.
  transfer.offset += n == 0 ? 1 : n;
  transfer.deadline = Clock::now() + timing_.serve_stall;
}

void SelectionClient::handle_property(const xcb_property_notify_event_t& notify) {
  if (notify.window == window_) {
    if (notify.state != XCB_PROPERTY_NEW_VALUE) return;
    for (int index = 0; index < 2; ++index) {
      Conversion& c = conversions_[index];
      if (!c.active || !c.incremental || notify.atom != property_[index]) continue;
      // Reading with delete asks the owner for the next chunk.
      auto reply = take(xcb_get_property_reply(
          conn_, xcb_get_property(conn_, 1, window_, notify.atom, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4), nullptr));
      if (!reply) return;  // the connection is gone: the run loop ends every job
      const int len = xcb_get_property_value_length(reply.get());
      if (len == 0) return converted(index, Outcome::Done);
      if (c.format != 0 && reply->format != c.format) return converted(index, Outcome::Refused);
      if (!within_limit(index, len)) return converted(index, Outcome::TooLarge);
      c.type = reply->type;
      c.format = reply->format;
      c.data.append(static_cast<const char*>(xcb_get_property_value(reply.get())), len);
      c.deadline = Clock::now() + timing_.answer_wait;
    }
    return;
  }
  if (notify.state != XCB_PROPERTY_DELETE) return;
  for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
    if (it->requestor != notify.window || it->property != notify.atom) continue;
    if (it->offset > it->data->size()) {
      const xcb_window_t window = it->requestor;
      transfers_.erase(it);
      const bool more = std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) { return t.requestor == window; });
      if (!more) {
        const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(conn_, window, XCB_CW_EVENT_MASK, &none);
      }
    } else {
      continue_transfer(*it);
    }
    return;
  }
}

void SelectionClient::handle_notify(const xcb_selection_notify_event_t& notify) {
  if (notify.requestor != window_) return;
  const int index = index_of(notify.selection);
  if (index < 0) return;
  Conversion& c = conversions_[index];
  // A late answer to a conversion that already timed out names a target or property we are no
  // longer asking for.
  if (!c.active || c.incremental || notify.target != c.target) return;
  if (notify.property == XCB_NONE) return converted(index, Outcome::Refused);
  if (notify.property != property_[index]) return;
  auto reply = take(xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, window_, notify.property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4), nullptr));
  if (!reply) return;  // the connection is gone: the run loop ends every job
  const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
  const int len = xcb_get_property_value_length(reply.get());
  if (reply->type == atoms_[kIncr]) {
    // The owner announces at least this many bytes; a save that cannot take them does not start
    // the transfer.
    std::uint32_t announced = 0;
    if (len >= 4) std::memcpy(&announced, value, 4);
    if (!within_limit(index, announced)) return converted(index, Outcome::TooLarge);
    // The delete is the owner's signal to send the first chunk.
    c.incremental = true;
    c.deadline = Clock::now() + timing_.answer_wait;
    xcb_delete_property(conn_, window_, notify.property);
    return;
  }
  xcb_delete_property(conn_, window_, notify.property);
  if (!within_limit(index, len)) return converted(index, Outcome::TooLarge);
  c.type = reply->type;
  c.format = reply->format;
  c.data.assign(value, len);
  converted(index, Outcome::Done);
}

void SelectionClient::handle_timeouts() {
  const auto now = Clock::now();
  for (int index = 0; index < 2; ++index) {
    const Conversion& c = conversions_[index];
    if (c.active && (now >= c.deadline || now >= jobs_[index].front().limit)) converted(index, Outcome::Silent);
  }
  std::erase_if(transfers_, [&](const Transfer& t) { return now >= t.deadline; });
}

// The end of the conversion in flight, and the job's next step.
void SelectionClient::converted(int index, Outcome outcome) {
  Conversion c = std::move(conversions_[index]);
  conversions_[index] = Conversion{};
  if (outcome == Outcome::Silent || outcome == Outcome::TooLarge || (c.incremental && outcome != Outcome::Done)) {
    // The owner may still write there; a late chunk must not pass for the next answer.
    const std::string name = "VELLAMOR_" + selection_name(index) + "_" + std::to_string(++retired_);
    property_[index] = atoms_of({name})[0];
  }
  if (c.format == 0) c.format = 8;  // an INCR transfer of no chunks at all
  if (jobs_[index].front().whole) save_step(index, c, outcome);
  else text_step(index, c, outcome);
  next_job(index);
}

// A read's conversions, and those of a save that fell back to the text: UTF8_STRING, then
// STRING when the owner refuses it.
void SelectionClient::text_step(int index, Conversion& c, Outcome outcome) {
  Job& job = jobs_[index].front();
  Result<std::string> text = fail("read selection: no text form");
  if (outcome == Outcome::Refused && c.target == atoms_[kUtf8] && Clock::now() < job.limit) {
    return convert(index, XCB_ATOM_STRING);
  }
  if (outcome == Outcome::Silent) text = fail("read selection: the owner did not answer in time");
  if (outcome == Outcome::Done) text = decode_text(names_of({c.type})[0], c.format, c.data);
  if (job.op == Op::Read) return finish_job(index, Answer{std::move(text)});
  Answer answer;
  if (text && !text->empty()) answer.saved.contents = SelectionContents::of_text(*text);
  answer.saved.text_only_because = std::move(job.text_only);
  finish_job(index, std::move(answer));
}

void SelectionClient::save_step(int index, Conversion& c, Outcome outcome) {
  Job& job = jobs_[index].front();
  const std::string what = selection_name(index) + " " + (job.listed_known ? names_of({c.target})[0] : "TARGETS");
  switch (outcome) {
    case Outcome::Refused:
      return give_up(index, what + ": refused by the owner", true, true);
    case Outcome::Silent:
      return give_up(index, what + ": no answer in time", false);
    case Outcome::TooLarge:
      return give_up(index, what + ": over " + std::to_string(job.max_bytes) + " bytes in all, with " +
                                std::to_string(job.total) + " bytes of other forms",
                     true);
    case Outcome::Done:
      break;
  }
  if (!job.listed_known) {
    list_targets(job, c);
    if (job.listed.empty()) return give_up(index, what + ": no target to keep", true);
  } else {
    const std::size_t at = job.pending.front();
    job.pending.pop_front();
    job.total += c.data.size();
    job.got[at] = SelectionForm{names_of({c.target})[0], names_of({c.type})[0], c.format, std::move(c.data)};
  }
  if (!job.pending.empty()) return convert(index, job.listed[job.pending.front()]);
  Answer answer;
  answer.saved.contents = SelectionContents{.exclude_from_history = job.exclude};
  for (auto& form : job.got) answer.saved.contents->forms.push_back(std::move(*form));
  finish_job(index, std::move(answer));
}

// The targets a save keeps, from the owner's TARGETS answer. The text forms are asked for first,
// so that they are in hand should a later form fail.
void SelectionClient::list_targets(Job& job, const Conversion& c) {
  job.listed_known = true;
  if (c.format != 32) return;
  std::vector<xcb_atom_t> atoms(c.data.size() / 4);
  std::memcpy(atoms.data(), c.data.data(), atoms.size() * 4);
  const auto names = names_of(atoms);
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (atoms[i] == atoms_[kHint]) job.exclude = true;
    if (protocol_target(names[i]) || std::find(job.listed.begin(), job.listed.end(), atoms[i]) != job.listed.end())
      continue;
    job.listed.push_back(atoms[i]);
  }
  job.got.resize(job.listed.size());
  for (xcb_atom_t first : {atoms_[kUtf8], xcb_atom_t{XCB_ATOM_STRING}})
    for (std::size_t i = 0; i < job.listed.size(); ++i)
      if (job.listed[i] == first) job.pending.push_back(i);
  for (std::size_t i = 0; i < job.listed.size(); ++i)
    if (job.listed[i] != atoms_[kUtf8] && job.listed[i] != XCB_ATOM_STRING) job.pending.push_back(i);
}

// A save that cannot keep every form keeps the text alone: the one it already read, else a
// text read (not of an owner that stopped answering, and only within the save's limit).
void SelectionClient::give_up(int index, std::string reason, bool may_ask_again, bool refused) {
  Job& job = jobs_[index].front();
  job.whole = false;
  job.text_only = std::move(reason);
  SelectionContents partial;
  for (std::size_t i = 0; i < job.got.size(); ++i)
    if (job.got[i]) partial.forms.push_back(std::move(*job.got[i]));
  auto text = partial.text();
  if ((!text || text->empty()) && may_ask_again && Clock::now() < job.limit) {
    // The text read of text_step: UTF8_STRING, then STRING. An owner that has just refused the
    // UTF8_STRING it listed may still serve STRING (Latin-1), so that one is asked next; one whose
    // UTF8_STRING was only too large for the save is asked for it again, whole text being better
    // than a Latin-1 copy of it.
    const bool utf8_failed = refused && !job.pending.empty() && job.listed[job.pending.front()] == atoms_[kUtf8];
    return convert(index, utf8_failed ? xcb_atom_t{XCB_ATOM_STRING} : atoms_[kUtf8]);
  }
  Answer answer;
  if (text && !text->empty()) answer.saved.contents = SelectionContents::of_text(*text);
  answer.saved.text_only_because = std::move(job.text_only);
  finish_job(index, std::move(answer));
}

void SelectionClient::finish_job(int index, Answer answer) {
  Job job = std::move(jobs_[index].front());
  jobs_[index].pop_front();
  if (job.op == Op::Save && !answer.text) answer = Answer{};  // no owner, or the connection is gone: nothing kept
  for (auto& waiter : job.waiters) waiter.set_value(answer);
}

namespace {

std::mutex& client_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<SelectionClient>& client_slot() {
  // Never destroyed: the selection thread serves until the process ends.
  static auto* slot = new std::shared_ptr<SelectionClient>;
  return *slot;
}

}  // namespace

Result<ClipboardHandle> open_clipboard() {
  std::lock_guard g(client_mutex());
  auto& slot = client_slot();
  if (!slot || !slot->alive()) slot = TRY(SelectionClient::start());
  return ClipboardHandle(slot);
}

namespace {

std::unique_ptr<Command> command(Op op, Selection selection) {
  auto c = std::make_unique<Command>();
  c->op = op;
  c->selection = selection;
  return c;
}

}  // namespace

Result<std::string> ClipboardHandle::read(Selection selection) { return client_->call(command(Op::Read, selection)).text; }

SavedContents ClipboardHandle::save(Selection selection, std::size_t max_bytes) {
  auto c = command(Op::Save, selection);
  c->max_bytes = max_bytes;
  return client_->call(std::move(c)).saved;
}

Result<void> ClipboardHandle::offer(Selection selection, SelectionContents contents) {
  auto c = command(Op::Offer, selection);
  c->contents = std::move(contents);
  TRY(client_->call(std::move(c)).text);
  return {};
}

Result<void> ClipboardHandle::offer(Selection selection, std::string text, bool exclude_from_history) {
  return offer(selection, SelectionContents::of_text(text, exclude_from_history));
}

std::uint64_t ClipboardHandle::served(Selection selection) const {
  return client_->served(static_cast<int>(selection));
}

Result<void> ClipboardHandle::clear(Selection selection) {
  TRY(client_->call(command(Op::Clear, selection)).text);
  return {};
}

}  // namespace vellamor::x11
