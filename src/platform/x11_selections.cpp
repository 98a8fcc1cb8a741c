#include "platform/x11_selections.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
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

enum class Op { Read, Offer, Clear };

struct Command {
  Op op;
  Selection selection;
  std::string text;
  bool exclude = false;
  std::promise<Result<std::string>> reply;
};

const char* const kLost = "the connection to the X server was lost";

}  // namespace

class SelectionClient {
 public:
  static Result<std::shared_ptr<SelectionClient>> start();
  ~SelectionClient();

  // Hands a command to the thread and waits for its answer, at most `wait`.
  Result<std::string> call(Op op, Selection selection, std::string text, bool exclude);
  bool alive() {
    std::lock_guard g(queue_mutex_);
    return !dead_;
  }

 private:
  struct Owned {
    bool owned = false;
    std::shared_ptr<const std::string> text;
    bool exclude = false;
    xcb_timestamp_t time = 0;
  };
  struct Read {
    bool active = false;
    bool incremental = false;
    xcb_atom_t target = XCB_NONE;
    xcb_atom_t type = XCB_NONE;  // of the INCR chunks
    std::string data;
    Clock::time_point deadline, limit;
    std::vector<std::promise<Result<std::string>>> waiters;
  };
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property, type;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point deadline;
  };
  enum Atom {
    kClipboard, kTargets, kTimestamp, kUtf8, kText, kTextPlainUtf8, kHint, kIncr, kPropClipboard,
    kPropPrimary, kPropTime, kAtomCount
  };

  SelectionClient() = default;
  void run();
  void die();
  void handle_command(Command& command);
  void handle_event(xcb_generic_event_t* event);
  void handle_request(const xcb_selection_request_event_t& request);
  void handle_notify(const xcb_selection_notify_event_t& notify);
  void handle_property(const xcb_property_notify_event_t& notify);
  void handle_timeouts();
  void finish_read(int index, Result<std::string> result);
  Result<std::string> decode(xcb_atom_t type, std::uint8_t format, std::string bytes) const;
  void continue_transfer(Transfer& transfer);
  Result<xcb_timestamp_t> server_time();
  std::optional<xcb_window_t> owner_of(xcb_atom_t selection);
  int index_of(xcb_atom_t selection) const;
  xcb_atom_t selection_atom(Selection s) const { return s == Selection::Clipboard ? atoms_[kClipboard] : xcb_atom_t{XCB_ATOM_PRIMARY}; }
  xcb_atom_t read_property(int index) const { return atoms_[index == 0 ? kPropClipboard : kPropPrimary]; }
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
  std::array<Read, 2> reads_;
  std::vector<Transfer> transfers_;
  std::deque<XReply<xcb_generic_event_t>> held_events_;
};

Result<std::shared_ptr<SelectionClient>> SelectionClient::start() {
  auto display = Display::open();
  if (!display) return fail("clipboard: no X display: " + display.error());
  std::shared_ptr<SelectionClient> client(new SelectionClient());
  client->conn_ = display->release();
  xcb_connection_t* c = client->conn_;

  static constexpr std::array<const char*, kAtomCount> names = {
      "CLIPBOARD", "TARGETS", "TIMESTAMP", "UTF8_STRING", "TEXT", "text/plain;charset=utf-8",
      "x-kde-passwordManagerHint", "INCR", "VELLAMOR_CLIPBOARD", "VELLAMOR_PRIMARY", "VELLAMOR_TIME"};
  std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies;
  for (int i = 0; i < kAtomCount; ++i) cookies[i] = xcb_intern_atom(c, 0, std::strlen(names[i]), names[i]);
  for (int i = 0; i < kAtomCount; ++i) {
    auto reply = take(xcb_intern_atom_reply(c, cookies[i], nullptr));
    if (!reply) return fail(std::string("clipboard: intern atom ") + names[i] + ": " + connection_error_text(xcb_connection_has_error(c)));
    client->atoms_[i] = reply->atom;
  }

  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  if (!screen) return fail("clipboard: the X server has no screen");
  // The server's core request limit, not the BIG-REQUESTS one: peers that read a larger text
  // expect INCR beyond it. A ChangeProperty request carries 24 bytes besides the data.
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

Result<std::string> SelectionClient::call(Op op, Selection selection, std::string text, bool exclude) {
  auto command = std::make_unique<Command>();
  command->op = op;
  command->selection = selection;
  command->text = std::move(text);
  command->exclude = exclude;
  auto answer = command->reply.get_future();
  {
    std::lock_guard g(queue_mutex_);
    if (dead_) return fail(kLost);
    queue_.push_back(std::move(command));
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  auto wait = timing_.thread_wait + (op == Op::Read ? timing_.read_limit : std::chrono::milliseconds(0));
  if (answer.wait_for(wait) != std::future_status::ready) return fail("the selection thread did not answer in time");
  return answer.get();
}

void SelectionClient::die() {
  std::deque<std::unique_ptr<Command>> left;
  {
    std::lock_guard g(queue_mutex_);
    dead_ = true;
    left.swap(queue_);
  }
  for (auto& command : left) command->reply.set_value(fail(kLost));
  for (int i = 0; i < 2; ++i)
    if (reads_[i].active) finish_read(i, fail(kLost));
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
    for (auto& command : commands) handle_command(*command);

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
  for (const auto& read : reads_)
    if (read.active) consider(std::min(read.deadline, read.limit));
  for (const auto& transfer : transfers_) consider(transfer.deadline);
  if (!next) return std::nullopt;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 60000));
}

void SelectionClient::handle_command(Command& command) {
  const int index = static_cast<int>(command.selection);
  const xcb_atom_t selection = selection_atom(command.selection);
  Owned& mine = owned_[index];
  switch (command.op) {
    case Op::Read: {
      auto owner = owner_of(selection);
      if (!owner) return command.reply.set_value(fail(kLost));
      if (*owner == XCB_NONE) return command.reply.set_value(fail("read selection: nobody owns it"));
      // Our own selection: asking the server would send the request back to this very thread.
      if (*owner == window_) {
        if (mine.owned) return command.reply.set_value(*mine.text);
        return command.reply.set_value(fail("read selection: no text form"));
      }
      Read& read = reads_[index];
      read.waiters.push_back(std::move(command.reply));
      if (read.active) return;  // joins the conversion in flight
      read.active = true;
      read.incremental = false;
      read.target = atoms_[kUtf8];
      read.data.clear();
      read.deadline = Clock::now() + timing_.answer_wait;
      read.limit = Clock::now() + timing_.read_limit;
      xcb_delete_property(conn_, window_, read_property(index));
      xcb_convert_selection(conn_, window_, selection, read.target, read_property(index), XCB_CURRENT_TIME);
      return;
    }
    case Op::Offer: {
      auto time = server_time();
      if (!time) return command.reply.set_value(fail(time.error()));
      xcb_set_selection_owner(conn_, window_, selection, *time);
      auto owner = owner_of(selection);
      if (!owner) return command.reply.set_value(fail(kLost));
      if (*owner != window_) return command.reply.set_value(fail("offer selection: the X server did not hand it over"));
      mine.owned = true;
      mine.text = std::make_shared<const std::string>(std::move(command.text));
      mine.exclude = command.exclude;
      mine.time = *time;
      return command.reply.set_value(std::string());
    }
    case Op::Clear: {
      auto owner = owner_of(selection);
      if (!owner) return command.reply.set_value(fail(kLost));
      if (*owner == window_) {
        auto time = server_time();
        if (!time) return command.reply.set_value(fail(time.error()));
        xcb_set_selection_owner(conn_, XCB_NONE, selection, *time);
      }
      mine = Owned{};
      return command.reply.set_value(std::string());
    }
  }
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
    std::vector<xcb_atom_t> list = {atoms_[kTargets], atoms_[kTimestamp], atoms_[kUtf8], XCB_ATOM_STRING,
                                    atoms_[kText], atoms_[kTextPlainUtf8]};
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

  std::shared_ptr<const std::string> data;
  xcb_atom_t type;
  if (target == atoms_[kUtf8] || target == atoms_[kText]) {
    data = mine->text;
    type = atoms_[kUtf8];
  } else if (target == atoms_[kTextPlainUtf8]) {
    data = mine->text;
    type = target;
  } else if (target == XCB_ATOM_STRING) {
    data = std::make_shared<const std::string>(utf8_to_latin1(*mine->text));
    type = XCB_ATOM_STRING;
  } else {
    return send();  // not a form we offer: refused with property None
  }

  if (data->size() <= chunk_bytes_) {
    put(type, 8, static_cast<std::uint32_t>(data->size()), data->data());
    return send();
  }
  // Too large for one request: INCR. Deleting the property is the requestor's call for the next
  // chunk, so its property changes must reach us before it learns of the transfer.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(conn_, request.requestor, XCB_CW_EVENT_MASK, &mask);
  const auto size = static_cast<std::uint32_t>(data->size());
  put(atoms_[kIncr], 32, 1, &size);
  transfers_.push_back(Transfer{request.requestor, property, type, std::move(data), 0, Clock::now() + timing_.serve_stall});
  send();
}

void SelectionClient::continue_transfer(Transfer& transfer) {
  const std::size_t left = transfer.data->size() - std::min(transfer.offset, transfer.data->size());
  const std::size_t n = std::min(left, chunk_bytes_);
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, transfer.requestor, transfer.property, transfer.type, 8,
                      static_cast<std::uint32_t>(n), transfer.data->data() + transfer.offset);
  // The zero-length chunk ends the transfer; the offset then points past the end.
  transfer.offset += n == 0 ? 1 : n;
  transfer.deadline = Clock::now() + timing_.serve_stall;
}

void SelectionClient::handle_property(const xcb_property_notify_event_t& notify) {
  if (notify.window == window_) {
    if (notify.state != XCB_PROPERTY_NEW_VALUE) return;
    for (int index = 0; index < 2; ++index) {
      Read& read = reads_[index];
      if (!read.active || !read.incremental || notify.atom != read_property(index)) continue;
      auto reply = take(xcb_get_property_reply(
          conn_, xcb_get_property(conn_, 1, window_, notify.atom, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4), nullptr));
      if (!reply) return finish_read(index, fail(kLost));
      const int len = xcb_get_property_value_length(reply.get());
      if (len == 0) return finish_read(index, decode(read.type, 8, std::move(read.data)));
      if (reply->format != 8) return finish_read(index, fail("read selection: no text form"));
      read.type = reply->type;
      read.data.append(static_cast<const char*>(xcb_get_property_value(reply.get())), len);
      read.deadline = Clock::now() + timing_.answer_wait;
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
  Read& read = reads_[index];
  // A late answer to a read that already timed out names a target we are no longer asking for.
  if (!read.active || read.incremental || notify.target != read.target) return;
  if (notify.property == XCB_NONE) {
    if (read.target == atoms_[kUtf8]) {
      read.target = XCB_ATOM_STRING;
      read.deadline = Clock::now() + timing_.answer_wait;
      xcb_convert_selection(conn_, window_, notify.selection, read.target, read_property(index), XCB_CURRENT_TIME);
      return;
    }
    return finish_read(index, fail("read selection: no text form"));
  }
  auto reply = take(xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 1, window_, notify.property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4), nullptr));
  if (!reply) return finish_read(index, fail(kLost));
  if (reply->type == atoms_[kIncr]) {
    // The delete above was the owner's signal to send the first chunk.
    read.incremental = true;
    read.deadline = Clock::now() + timing_.answer_wait;
    return;
  }
  finish_read(index, decode(reply->type, reply->format,
                             std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                                         xcb_get_property_value_length(reply.get()))));
}

// Some owners answer any target with whatever they hold (an image under UTF8_STRING): only a
// text type counts as text.
Result<std::string> SelectionClient::decode(xcb_atom_t type, std::uint8_t format, std::string bytes) const {
  if (format != 8) return fail("read selection: no text form");
  if (type == XCB_ATOM_STRING) return latin1_to_utf8(bytes);
  if (type == atoms_[kUtf8] || type == atoms_[kTextPlainUtf8] || type == atoms_[kText]) return bytes;
  return fail("read selection: no text form");
}

void SelectionClient::finish_read(int index, Result<std::string> result) {
  Read& read = reads_[index];
  for (auto& waiter : read.waiters) waiter.set_value(result);
  read = Read{};
}

void SelectionClient::handle_timeouts() {
  const auto now = Clock::now();
  for (int index = 0; index < 2; ++index) {
    Read& read = reads_[index];
    if (!read.active || (now < read.deadline && now < read.limit)) continue;
    xcb_delete_property(conn_, window_, read_property(index));
    finish_read(index, fail("read selection: the owner did not answer in time"));
  }
  std::erase_if(transfers_, [&](const Transfer& t) { return now >= t.deadline; });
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

Result<std::string> ClipboardHandle::read(Selection selection) { return client_->call(Op::Read, selection, {}, false); }

Result<void> ClipboardHandle::offer(Selection selection, std::string text, bool exclude_from_history) {
  TRY(client_->call(Op::Offer, selection, std::move(text), exclude_from_history));
  return {};
}

Result<void> ClipboardHandle::clear(Selection selection) {
  TRY(client_->call(Op::Clear, selection, {}, false));
  return {};
}

}  // namespace vellamor::x11
