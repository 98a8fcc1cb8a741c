/*
 * Wraps private libdbus connections as typed calls, signal watches and proxies that return
 * failures as Result. Arguments are Value trees, checked against their type strings before libdbus
 * sees them and rebuilt from what arrives. A Connection, its PendingCalls and its Watches share
 * one Link. The Link sends and pumps the socket, and drain() sorts what was read: replies go to
 * their call's slot, signals to a backlog that only dispatch() delivers. Closing the Connection
 * marks the Link lost for whatever outlives it. The Link takes no lock, so these objects must not
 * be used by two threads at once.
 */
#include "platform/dbus.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <map>
#include <mutex>

#include "platform/fd.h"

namespace vellamor::dbus {

// ----- values ------------------------------------------------------------------------------

struct UnixFd::Owned {
  UniqueFd fd;
};

// Copies share one Owned, so take() on any copy takes the descriptor from all of them, and get()
// then gives -1. A negative fd makes an empty UnixFd.
UnixFd::UnixFd(int fd) {
  if (fd >= 0) owned_ = std::make_shared<Owned>(Owned{UniqueFd(fd)});
}
int UnixFd::get() const { return owned_ ? owned_->fd.get() : -1; }
int UnixFd::take() { return owned_ ? owned_->fd.release() : -1; }

namespace {

std::unexpected<std::string> wrong_type(const Value& v, std::string_view want) {
  return fail("unexpected type '" + v.type + "', expected '" + std::string(want) + "'");
}

// The type string is compared as well as the stored alternative, because several types share one:
// \"u\" and \"t\" are both held as uint64_t, \"s\" and \"o\" both as std::string. Null when either
// differs.
template <class T>
const T* content(const Value& v, std::string_view want_type) {
  if (v.type != want_type) return nullptr;
  return std::get_if<T>(&v.data);
}

}  // namespace

Result<bool> Value::as_bool() const {
  if (auto p = content<bool>(*this, "b")) return *p;
  return wrong_type(*this, "b");
}
// Signed integers of every width are held as int64_t, and the type string remembers the width. The
// cast loses nothing for a value made by i32() or read from a message.
Result<std::int32_t> Value::as_i32() const {
  if (auto p = content<std::int64_t>(*this, "i")) return static_cast<std::int32_t>(*p);
  return wrong_type(*this, "i");
}
Result<std::uint32_t> Value::as_u32() const {
  if (auto p = content<std::uint64_t>(*this, "u")) return static_cast<std::uint32_t>(*p);
  return wrong_type(*this, "u");
}
Result<std::int64_t> Value::as_i64() const {
  if (auto p = content<std::int64_t>(*this, "x")) return *p;
  return wrong_type(*this, "x");
}
Result<std::uint64_t> Value::as_u64() const {
  if (auto p = content<std::uint64_t>(*this, "t")) return *p;
  return wrong_type(*this, "t");
}
Result<double> Value::as_double() const {
  if (auto p = content<double>(*this, "d")) return *p;
  return wrong_type(*this, "d");
}
Result<std::string> Value::as_string() const {
  if (auto p = content<std::string>(*this, "s")) return *p;
  return wrong_type(*this, "s");
}
Result<std::string> Value::as_object_path() const {
  if (auto p = content<std::string>(*this, "o")) return *p;
  return wrong_type(*this, "o");
}
Result<UnixFd> Value::as_fd() const {
  if (auto p = content<UnixFd>(*this, "h")) return *p;
  return wrong_type(*this, "h");
}
// Removes one layer only: a variant that holds a variant gives the inner variant.
Result<Value> Value::as_variant() const {
  auto p = content<std::vector<Value>>(*this, "v");
  if (!p || p->size() != 1) return wrong_type(*this, "v");
  return (*p)[0];
}
// Accepts an array of any element type, so the caller still has to check the elements. An empty
// array gives an empty vector, not an error.
Result<std::vector<Value>> Value::items() const {
  auto p = std::get_if<std::vector<Value>>(&data);
  if (type.empty() || type[0] != 'a' || !p) return wrong_type(*this, "a...");
  return *p;
}
// Structs and dict entries are stored alike, so both are accepted; for \"{sv}\" the key comes
// first, then the value.
Result<std::vector<Value>> Value::members() const {
  auto p = std::get_if<std::vector<Value>>(&data);
  if (type.empty() || (type[0] != '(' && type[0] != '{') || !p) return wrong_type(*this, "(...)");
  return *p;
}
// One malformed entry fails the whole dictionary. Entries keep their order and repeated keys are
// all kept; find() then returns the first. Each value is taken out of its variant.
Result<VarDict> Value::as_vardict() const {
  auto p = content<std::vector<Value>>(*this, "a{sv}");
  if (!p) return wrong_type(*this, "a{sv}");
  VarDict out;
  for (const Value& entry : *p) {
    auto kv = std::get_if<std::vector<Value>>(&entry.data);
    if (!kv || kv->size() != 2) return wrong_type(entry, "{sv}");
    auto key = TRY((*kv)[0].as_string());
    out.emplace_back(std::move(key), TRY((*kv)[1].as_variant()));
  }
  return out;
}

Value boolean(bool v) { return {"b", v}; }
Value byte(std::uint8_t v) { return {"y", std::uint64_t{v}}; }
Value i32(std::int32_t v) { return {"i", std::int64_t{v}}; }
Value u32(std::uint32_t v) { return {"u", std::uint64_t{v}}; }
Value i64(std::int64_t v) { return {"x", v}; }
Value u64(std::uint64_t v) { return {"t", v}; }
Value f64(double v) { return {"d", v}; }
Value str(std::string v) { return {"s", std::move(v)}; }
Value object_path(std::string v) { return {"o", std::move(v)}; }
Value fd(UnixFd v) { return {"h", std::move(v)}; }
Value variant(Value content) { return {"v", std::vector<Value>{std::move(content)}}; }
// The element type is passed in, not read from the items, so that an empty array has a type too:
// array(\"s\", {}) is \"as\". The items are not compared with it here; check_value() does that
// when the value is sent.
Value array(std::string element_type, std::vector<Value> items) {
  return {"a" + element_type, std::move(items)};
}
// The type is put together from the members before they are moved: a string and a u32 give
// \"(su)\".
Value structure(std::vector<Value> members) {
  std::string type = "(";
  for (const Value& m : members) type += m.type;
  return {type + ")", std::move(members)};
}
// The type is built first, because the next statement moves the key and the value away.
Value dict_entry(Value key, Value value) {
  std::string type = "{" + key.type + value.type + "}";
  return {std::move(type), std::vector<Value>{std::move(key), std::move(value)}};
}
Value dict(std::string key_type, std::string value_type, std::vector<std::pair<Value, Value>> entries) {
  std::vector<Value> items;
  items.reserve(entries.size());
  for (auto& [k, v] : entries) items.push_back(dict_entry(std::move(k), std::move(v)));
  return {"a{" + key_type + value_type + "}", std::move(items)};
}
// Each value gets its variant here, so callers pass the plain value; one they have already wrapped
// goes out as a variant inside a variant.
Value vardict(std::vector<std::pair<std::string, Value>> entries) {
  std::vector<std::pair<Value, Value>> wrapped;
  wrapped.reserve(entries.size());
  for (auto& [k, v] : entries) wrapped.emplace_back(str(std::move(k)), variant(std::move(v)));
  return dict("s", "v", std::move(wrapped));
}

// The pointer leads into `d` and is good only while `d` lives and is not changed.
const Value* find(const VarDict& d, std::string_view key) {
  for (const auto& [k, v] : d)
    if (k == key) return &v;
  return nullptr;
}

std::string signature(const Args& args) {
  std::string s;
  for (const Value& a : args) s += a.type;
  return s;
}

// The whole list is compared at once: a string followed by a u32 gives \"su\". An empty `want`
// asks for no arguments at all. After success the number and the types of the arguments are known.
Result<void> expect_signature(const Args& args, std::string_view want) {
  std::string got = signature(args);
  if (got != want) return fail("unexpected arguments: '" + got + "', expected '" + std::string(want) + "'");
  return {};
}

// An empty field adds no condition. The fields are put between quotes without escaping, which
// holds because Connection::watch() validates them first and valid D-Bus names and paths contain
// no quote. AddMatch and RemoveMatch must get the same text, since the bus finds a rule by its
// content.
std::string MatchRule::text() const {
  std::string t = "type='signal'";
  if (!sender.empty()) t += ",sender='" + sender + "'";
  if (!interface.empty()) t += ",interface='" + interface + "'";
  if (!member.empty()) t += ",member='" + member + "'";
  if (!path.empty()) t += ",path='" + path + "'";
  return t;
}

// ----- message building and reading ---------------------------------------------------------

namespace {

std::string error_text(const DBusError& e) {
  std::string name = e.name ? e.name : "org.freedesktop.DBus.Error.Failed";
  return name + ": " + (e.message ? e.message : "");
}

// The strings in a DBusError belong to it until dbus_error_free(), so text() copies them out.
// Going through this type frees them on every return path.
struct ScopedError {
  DBusError e;
  ScopedError() { dbus_error_init(&e); }
  ~ScopedError() { dbus_error_free(&e); }
  std::string text() const { return error_text(e); }
};

// libdbus aborts the process on arguments it considers invalid, so everything outside input can
// put into a message is checked here first.
Result<void> check_text(const std::string& s, char type) {
  // libdbus reads up to the first NUL, so the part of the text after one would be lost without
  // notice.
  if (s.find('\0') != std::string::npos || !dbus_validate_utf8(s.c_str(), nullptr))
    return fail("text is not valid UTF-8");
  if (type == 'o' && !dbus_validate_path(s.c_str(), nullptr)) return fail("invalid object path '" + s + "'");
  if (type == 'g' && !dbus_signature_validate(s.c_str(), nullptr)) return fail("invalid signature '" + s + "'");
  return {};
}

// A dict entry stands only as an array's element, whose type was checked with the array's.
Result<void> check_value(const Value& v, bool fds_ok, bool array_element = false) {
  // \"{sv}\" is not a complete type by itself and would fail the signature check, so an array
  // element of that form skips it. An empty type fails the check, so v.type[0] below is a real
  // type character.
  const bool entry = array_element && !v.type.empty() && v.type[0] == '{';
  if (v.type.find('\0') != std::string::npos || (!entry && !dbus_signature_validate_single(v.type.c_str(), nullptr)))
    return fail("invalid type '" + v.type + "'");
  const char c = v.type[0];
  const auto mismatch = "contents do not match type '" + v.type + "'";
  // All unsigned types share a 64-bit slot. The range test keeps the narrowing in write_value()
  // from changing a number: 300 as 'y' is refused here, where it would otherwise go out as 44.
  const auto unsigned_fits = [&](std::uint64_t max) -> Result<void> {
    auto p = std::get_if<std::uint64_t>(&v.data);
    if (!p) return fail(mismatch);
    if (*p > max) return fail("value out of range for type '" + v.type + "'");
    return {};
  };
  const auto signed_fits = [&](std::int64_t lo, std::int64_t hi) -> Result<void> {
    auto p = std::get_if<std::int64_t>(&v.data);
    if (!p) return fail(mismatch);
    if (*p < lo || *p > hi) return fail("value out of range for type '" + v.type + "'");
    return {};
  };
  switch (c) {
    case 'b':
      if (!std::holds_alternative<bool>(v.data)) break;
      return {};
    case 'y': return unsigned_fits(UINT8_MAX);
    case 'q': return unsigned_fits(UINT16_MAX);
    case 'u': return unsigned_fits(UINT32_MAX);
    case 't': return unsigned_fits(UINT64_MAX);
    case 'n': return signed_fits(INT16_MIN, INT16_MAX);
    case 'i': return signed_fits(INT32_MIN, INT32_MAX);
    case 'x': return signed_fits(INT64_MIN, INT64_MAX);
    case 'd': if (!std::holds_alternative<double>(v.data)) break; return {};
    case 's':
    case 'o':
    case 'g':
      if (auto p = std::get_if<std::string>(&v.data)) return check_text(*p, c);
      break;
    case 'h':
      if (!fds_ok) return fail("this connection cannot pass unix fds");
      if (auto p = std::get_if<UnixFd>(&v.data); p && p->get() >= 0) return {};
      break;
    // The type is valid by now, so what remains is a variant, array, struct or dict entry, each
    // holding its children in a vector. A `break` from here ends in the mismatch error below.
    default: {
      auto kids = std::get_if<std::vector<Value>>(&v.data);
      if (!kids) break;
      std::string inner;
      if (c == 'v') {
        if (kids->size() != 1) break;
      } else if (c == 'a') {
        // Every element must have the type that follows the 'a': for \"as\" that is \"s\". An
        // empty array passes.
        for (const Value& k : *kids)
          if (k.type != std::string_view(v.type).substr(1)) return fail("array element of type '" + k.type + "' in '" + v.type + "'");
      } else {
        // The joined types of the children must equal the type without its outer brackets:
        // \"(su)\" needs children that make \"su\".
        for (const Value& k : *kids) inner += k.type;
        if (inner != std::string_view(v.type).substr(1, v.type.size() - 2))
          return fail("members '" + inner + "' do not make '" + v.type + "'");
      }
      for (const Value& k : *kids) TRY(check_value(k, fds_ok, c == 'a'));
      return {};
    }
  }
  return fail(mismatch);
}

// Only called on checked values; libdbus then fails only when memory runs out.
bool write_value(DBusMessageIter* it, const Value& v) {
  // The type codes of libdbus are the signature characters themselves, so `c` can be passed as the
  // type. libdbus reads exactly that type's size through the pointer, so each case needs a local
  // of the right width.
  const char c = v.type[0];
  switch (c) {
    case 'b': {
      // dbus_bool_t is a 32-bit integer; the address of a C++ bool would give libdbus too few
      // bytes.
      dbus_bool_t b = std::get<bool>(v.data);
      return dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &b);
    }
    case 'y': { std::uint8_t x = std::get<std::uint64_t>(v.data); return dbus_message_iter_append_basic(it, c, &x); }
    case 'q': { std::uint16_t x = std::get<std::uint64_t>(v.data); return dbus_message_iter_append_basic(it, c, &x); }
    case 'u': { std::uint32_t x = std::get<std::uint64_t>(v.data); return dbus_message_iter_append_basic(it, c, &x); }
    case 't': { dbus_uint64_t x = std::get<std::uint64_t>(v.data); return dbus_message_iter_append_basic(it, c, &x); }
    case 'n': { std::int16_t x = std::get<std::int64_t>(v.data); return dbus_message_iter_append_basic(it, c, &x); }
    case 'i': { std::int32_t x = std::get<std::int64_t>(v.data); return dbus_message_iter_append_basic(it, c, &x); }
    case 'x': { dbus_int64_t x = std::get<std::int64_t>(v.data); return dbus_message_iter_append_basic(it, c, &x); }
    case 'd': { double x = std::get<double>(v.data); return dbus_message_iter_append_basic(it, c, &x); }
    case 's':
    case 'o':
    case 'g': {
      // For text types libdbus expects the address of the character pointer, not the pointer
      // itself.
      const char* p = std::get<std::string>(v.data).c_str();
      return dbus_message_iter_append_basic(it, c, &p);
    }
    case 'h': {
      int f = std::get<UnixFd>(v.data).get();  // libdbus keeps a duplicate
      return dbus_message_iter_append_basic(it, c, &f);
    }
    default: {
      const auto& kids = std::get<std::vector<Value>>(v.data);
      DBusMessageIter sub;
      std::string contained;
      // Variants and arrays must name what they contain when they are opened, since an array may
      // have no elements to show it: \"as\" opens with \"s\". Structs and dict entries must pass
      // null.
      int kind = DBUS_TYPE_STRUCT;
      if (c == 'v') kind = DBUS_TYPE_VARIANT, contained = kids[0].type;
      else if (c == 'a') kind = DBUS_TYPE_ARRAY, contained = v.type.substr(1);
      else if (c == '{') kind = DBUS_TYPE_DICT_ENTRY;
      if (!dbus_message_iter_open_container(it, kind, contained.empty() ? nullptr : contained.c_str(), &sub))
        return false;
      bool ok = true;
      for (const Value& k : kids)
        if (ok) ok = write_value(&sub, k);
      if (!ok) {
        // An opened container has to be closed or abandoned on every path. The message is
        // incomplete after this, and send() discards it.
        dbus_message_iter_abandon_container(it, &sub);
        return false;
      }
      return dbus_message_iter_close_container(it, &sub);
    }
  }
}

// Reads the value at the iterator without moving past it; the loops here and in read_args() step
// on. The type comes from the iterator's signature, so an empty array keeps its element type.
Result<Value> read_value(DBusMessageIter* it, bool fds_ok) {
  const int t = dbus_message_iter_get_arg_type(it);
  char* sig = dbus_message_iter_get_signature(it);
  if (!sig) return fail("read message: out of memory");
  Value v{sig, false};
  dbus_free(sig);
  DBusBasicValue b{};
  switch (t) {
    case DBUS_TYPE_BOOLEAN: dbus_message_iter_get_basic(it, &b); v.data = b.bool_val != 0; break;
    case DBUS_TYPE_BYTE: dbus_message_iter_get_basic(it, &b); v.data = std::uint64_t{b.byt}; break;
    case DBUS_TYPE_UINT16: dbus_message_iter_get_basic(it, &b); v.data = std::uint64_t{b.u16}; break;
    case DBUS_TYPE_UINT32: dbus_message_iter_get_basic(it, &b); v.data = std::uint64_t{b.u32}; break;
    case DBUS_TYPE_UINT64: dbus_message_iter_get_basic(it, &b); v.data = std::uint64_t{b.u64}; break;
    case DBUS_TYPE_INT16: dbus_message_iter_get_basic(it, &b); v.data = std::int64_t{b.i16}; break;
    case DBUS_TYPE_INT32: dbus_message_iter_get_basic(it, &b); v.data = std::int64_t{b.i32}; break;
    case DBUS_TYPE_INT64: dbus_message_iter_get_basic(it, &b); v.data = std::int64_t{b.i64}; break;
    case DBUS_TYPE_DOUBLE: dbus_message_iter_get_basic(it, &b); v.data = b.dbl; break;
    // The text belongs to the message, which is released after reading, so it is copied.
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE: dbus_message_iter_get_basic(it, &b); v.data = std::string(b.str); break;
    case DBUS_TYPE_UNIX_FD: {
      if (!fds_ok) return fail("read message: this connection cannot pass unix fds");
      int f = -1;
      dbus_message_iter_get_basic(it, &f);  // a duplicate that we own
      if (f < 0) return fail("read message: unix fd missing");
      ::fcntl(f, F_SETFD, ::fcntl(f, F_GETFD) | FD_CLOEXEC);
      v.data = UnixFd(f);
      break;
    }
    case DBUS_TYPE_VARIANT:
    case DBUS_TYPE_ARRAY:
    case DBUS_TYPE_STRUCT:
    case DBUS_TYPE_DICT_ENTRY: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(it, &sub);
      std::vector<Value> kids;
      while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
        kids.push_back(TRY(read_value(&sub, fds_ok)));
        dbus_message_iter_next(&sub);
      }
      v.data = std::move(kids);
      break;
    }
    default: return fail("read message: unknown type '" + v.type + "'");
  }
  return v;
}

// One argument that cannot be read fails the whole list. For a message without arguments the
// iterator's init returns false, and the result is an empty list, not an error.
Result<Args> read_args(DBusMessage* m, bool fds_ok) {
  Args out;
  DBusMessageIter it;
  if (!dbus_message_iter_init(m, &it)) return out;
  while (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_INVALID) {
    out.push_back(TRY(read_value(&it, fds_ok)));
    dbus_message_iter_next(&it);
  }
  return out;
}

// libdbus returns null for a header field that a message lacks, and a std::string must not be
// built from null.
std::string field(const char* s) { return s ? s : ""; }

// libdbus needs its locks set up before a connection is used from threads, so both ways of
// connecting call this first.
void init_threads() {
  static std::once_flag once;
  std::call_once(once, [] { dbus_threads_init_default(); });
}

}  // namespace

// ----- the connection's state ---------------------------------------------------------------

namespace detail {

// Shared by the Watch handle, the Link's list and a delivery in progress. Clearing `active` keeps
// that delivery from calling the handler after the watch was released.
struct WatchEntry {
  MatchRule rule;
  SignalHandler handler;
  bool active = true;
};

// Each message in the backlog or in a slot stands for one reference, which is given up in one
// place: deliver(), take_reply(), PendingCall::abandon() or the destructor. Copying a Queued does
// not add a reference.
struct Link {
  // A signal waiting for dispatch, with the well-known names that its sender owned when it
  // arrived (only names some watch follows).
  struct Queued {
    DBusMessage* message;
    std::vector<std::string> sender_owns;
  };
  // A call waiting for its reply. `at_arrival` runs when the reply is read, in arrival order.
  struct Slot {
    DBusMessage* reply = nullptr;
    std::function<void(DBusMessage*)> at_arrival;
  };
  struct Owner {
    std::string unique_name;
    int watches = 0;
  };

  DBusConnection* conn;
  bool fds_ok = false;
  bool lost = false;    // closed by us, or the bus went away
  bool closed = false;
  std::deque<Queued> backlog;
  // Keyed by the serial of the call, which its reply quotes. An entry lives from the sending until
  // the reply is taken or the call is given up.
  std::map<std::uint32_t, Slot> calls;
  std::vector<std::shared_ptr<WatchEntry>> watches;
  // Keyed by well-known name. unique_name is empty while the owner is not known or nobody owns the
  // name. One owner rule on the bus serves all watches of a name, and `watches` counts them.
  std::map<std::string, Owner> owners;

  explicit Link(DBusConnection* c) : conn(c) {
    // dbus_bus_get_private() leaves a connection set to end the process when the bus goes away.
    // With that turned off, the loss shows up as `lost`.
    dbus_connection_set_exit_on_disconnect(c, FALSE);
    fds_ok = dbus_connection_can_send_type(c, DBUS_TYPE_UNIX_FD);
  }
  ~Link() {
    for (auto& q : backlog) dbus_message_unref(q.message);
    for (auto& [serial, slot] : calls)
      if (slot.reply) dbus_message_unref(slot.reply);
    close();
    dbus_connection_unref(conn);
  }

  // A private connection must be closed before its last reference is dropped. `closed` is kept
  // apart from `lost` because a connection the bus ended is lost but still has to be closed here,
  // once.
  void close() {
    if (!closed) dbus_connection_close(conn);
    closed = lost = true;
  }

  void note_owner_change(DBusMessage* m) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (!dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                               DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID))
      return;
    // An empty new owner means that the name was given up; no sender matches it then. Changes of
    // names nobody follows are ignored.
    if (auto it = owners.find(name); it != owners.end()) it->second.unique_name = new_owner;
  }

  // Takes everything libdbus has read so far, in order: replies to their calls, signals to
  // the backlog. A method call addressed to us is answered as unknown.
  void drain() {
    while (DBusMessage* m = dbus_connection_pop_message(conn)) {
      const int type = dbus_message_get_type(m);
      if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
        auto it = calls.find(dbus_message_get_reply_serial(m));
        // at_arrival runs before any later message is looked at, which follow_owner() depends on.
        // The slot then takes over the reference to the message.
        if (it != calls.end() && !it->second.reply) {
          if (it->second.at_arrival) it->second.at_arrival(m);
          it->second.reply = m;
        } else {
          dbus_message_unref(m);  // a reply nobody waits for any more
        }
        continue;
      }
      if (type == DBUS_MESSAGE_TYPE_SIGNAL) {
        if (dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected")) {
          lost = true;
          dbus_message_unref(m);
          continue;
        }
        const std::string sender = field(dbus_message_get_sender(m));
        // The owner table is updated first, and the sender's names are fixed when the signal is
        // read, not when it is delivered. If org.example.A passes from :1.5 to :1.9, a signal that
        // :1.5 sent before the change still reaches the watches on org.example.A, however late
        // dispatch() runs.
        if (sender == DBUS_SERVICE_DBUS && dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged"))
          note_owner_change(m);
        Queued q{m, {}};
        for (const auto& [name, owner] : owners)
          if (!sender.empty() && owner.unique_name == sender) q.sender_owns.push_back(name);
        backlog.push_back(std::move(q));
        continue;
      }
      // A caller that expects a reply gets an error at once and need not wait for its own timeout.
      if (type == DBUS_MESSAGE_TYPE_METHOD_CALL && !dbus_message_get_no_reply(m)) {
        if (DBusMessage* r = dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, "no methods here")) {
          dbus_connection_send(conn, r, nullptr);
          dbus_message_unref(r);
        }
      }
      dbus_message_unref(m);
    }
    if (!dbus_connection_get_is_connected(conn)) lost = true;
  }

  // One round of reading and writing of at most `wait`, then drain.
  void pump(Duration wait) {
    drain();
    if (lost) return;
    // Rounded up, because 0.3 ms cut down to 0 would make the callers' loops spin without blocking
    // until their deadline. A wait too long for an int is shortened, and the callers loop until
    // their own limit.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, Duration::zero())).count();
    if (!dbus_connection_read_write(conn, static_cast<int>(std::min<std::int64_t>(ms, INT_MAX))))
      lost = true;
    drain();
  }

  // Queues the call and returns its serial without waiting for the reply. No message is built
  // until every name and argument has passed, so a bad argument fails this call alone.
  Result<std::uint32_t> send(const Call& c, std::function<void(DBusMessage*)> at_arrival = {}) {
    if (lost) return fail(std::string(kLostConnection));
    if (!dbus_validate_bus_name(c.destination.c_str(), nullptr)) return fail("invalid bus name '" + c.destination + "'");
    if (!dbus_validate_path(c.path.c_str(), nullptr)) return fail("invalid object path '" + c.path + "'");
    if (!dbus_validate_interface(c.interface.c_str(), nullptr)) return fail("invalid interface '" + c.interface + "'");
    if (!dbus_validate_member(c.member.c_str(), nullptr)) return fail("invalid member '" + c.member + "'");
    for (const Value& a : c.args)
      if (auto ok = check_value(a, fds_ok); !ok) return fail(c.member + " arguments: " + ok.error());
    DBusMessage* m = dbus_message_new_method_call(c.destination.c_str(), c.path.c_str(), c.interface.c_str(),
                                                  c.member.c_str());
    if (!m) return fail("out of memory");
    DBusMessageIter it;
    dbus_message_iter_init_append(m, &it);
    bool ok = true;
    for (const Value& a : c.args)
      if (ok) ok = write_value(&it, a);
    dbus_uint32_t serial = 0;
    if (ok) ok = dbus_connection_send(conn, m, &serial);
    // dbus_connection_send() holds its own reference, so ours is dropped whether the sending
    // worked or not.
    dbus_message_unref(m);
    if (!ok) return fail("out of memory");
    // The serial exists only after the sending. The reply cannot be missed in between, because
    // only drain() takes messages out of the queue.
    calls[serial].at_arrival = std::move(at_arrival);
    return serial;
  }

  // The reply of call `serial` turned into its result; the slot is gone afterwards.
  Result<Args> take_reply(std::uint32_t serial) {
    // Needs a slot whose reply has come, as wait_reply() has just checked; an unknown serial would
    // give an empty node.
    auto node = calls.extract(serial);
    DBusMessage* m = node.mapped().reply;
    Result<Args> out;
    if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_ERROR) {
      // The text of an error is by convention its first argument. When that is not a string,
      // `message` stays null and the result is the error name with an empty text.
      const char* message = nullptr;
      dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &message, DBUS_TYPE_INVALID);
      out = fail(field(dbus_message_get_error_name(m)) + ": " + field(message));
    } else {
      out = read_args(m, fds_ok);
    }
    dbus_message_unref(m);
    return out;
  }

  // Gives a result, reply or error, when the call is over and its slot is gone, and nullopt when
  // `until` has passed while the call is still open and can be waited for again. Signals read
  // meanwhile stay in the backlog, so no signal handler runs inside a call.
  std::optional<Result<Args>> wait_reply(std::uint32_t serial, Clock::time_point until,
                                          Clock::time_point reply_deadline) {
    bool read_once = false;
    bool read_at_deadline = false;
    for (;;) {
      drain();
      auto it = calls.find(serial);
      if (it == calls.end()) return Result<Args>(fail("call abandoned"));
      // Checked before `lost` and before the deadline, so a reply that was already read is
      // returned even when the connection has gone since.
      if (it->second.reply) return take_reply(serial);
      if (lost) {
        calls.erase(it);
        return Result<Args>(fail(std::string(kLostConnection)));
      }
      const auto now = Clock::now();
      if (now >= reply_deadline) {
        // A busy machine can keep this thread off the processor past the deadline while the
        // reply already waits in the socket: that is no missing reply, so the socket is read
        // once more, without waiting, before the call is given up.
        if (!read_at_deadline) {
          read_at_deadline = true;
          pump(Duration::zero());
          continue;
        }
        calls.erase(it);
        return Result<Args>(fail("org.freedesktop.DBus.Error.NoReply: no reply within the call's timeout"));
      }
      // Even a wait that is already over reads what the socket holds, once, without blocking.
      if (now >= until && read_once) return std::nullopt;
      // The nearer limit ends the wait: with `until` 50 ms away and the reply deadline 20 ms away,
      // this blocks for at most 20 ms, and the next pass decides.
      pump(now >= until ? Duration::zero() : std::min(until, reply_deadline) - now);
      read_once = true;
    }
  }

  Result<Args> call(const Call& c, Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    auto serial = TRY(send(c));
    // `until` is never reached here, so the optional always holds a result and can be
    // dereferenced.
    return *wait_reply(serial, Clock::time_point::max(), deadline);
  }

  // Follows the owner of a well-known name for the watches that name it as their sender.
  Result<void> follow_owner(const std::string& name, Duration timeout) {
    // The rule and the current owner are already in place for a followed name, so only the count
    // goes up.
    if (auto it = owners.find(name); it != owners.end()) {
      ++it->second.watches;
      return {};
    }
    // The order matters: the rule, then the table entry, then the question. If the owner were
    // asked for first, a change before the rule took effect would be missed; without the entry,
    // note_owner_change() would have nowhere to record one.
    TRY(call({DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch", {str(owner_rule(name))}}, timeout));
    owners[name].watches = 1;
    // The answer is applied when it is read, so that the signals read after it are judged by it
    // and the owner changes read before it do not override it.
    auto learn = [this, name](DBusMessage* m) {
      const char* owner = nullptr;
      auto it = owners.find(name);
      if (it == owners.end()) return;
      // The bus answers with an error when nobody owns the name. The owner is then empty until a
      // NameOwnerChanged signal brings one.
      if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
          dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
        it->second.unique_name = owner;
      else
        it->second.unique_name.clear();
    };
    auto serial = send({DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner", {str(name)}}, learn);
    // A failure here does not fail the watch: the service may start later, and its owner is
    // learned from the signal.
    if (serial) (void)wait_reply(*serial, Clock::time_point::max(), Clock::now() + timeout);
    return {};
  }

  // Only the last watch of a name removes the rule: with two watches, the first release leaves the
  // count at 1 and the entry in place.
  void unfollow_owner(const std::string& name) {
    auto it = owners.find(name);
    if (it == owners.end() || --it->second.watches > 0) return;
    owners.erase(it);
    remove_match(owner_rule(name));
  }

  // arg0 limits the signal to this one name. follow_owner() and unfollow_owner() both use this
  // text, since the removal must repeat the rule exactly.
  static std::string owner_rule(const std::string& name) {
    return "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
           "',member='NameOwnerChanged',arg0='" + name + "'";
  }

  void remove_match(const std::string& rule) {
    if (!lost) dbus_bus_remove_match(conn, rule.c_str(), nullptr);  // sent without waiting
  }

  // Signals carry the sender's unique name, so a rule for org.example.A does not equal a sender of
  // :1.42 and passes only if org.example.A is in `sender_owns`. A rule with a unique name, or with
  // the bus's own name, is decided by the direct comparison.
  static bool matches(const MatchRule& r, const Signal& s, const std::vector<std::string>& sender_owns) {
    if (!r.interface.empty() && r.interface != s.interface) return false;
    if (!r.member.empty() && r.member != s.member) return false;
    if (!r.path.empty() && r.path != s.path) return false;
    if (r.sender.empty() || r.sender == s.sender) return true;
    return r.sender[0] != ':' && std::find(sender_owns.begin(), sender_owns.end(), r.sender) != sender_owns.end();
  }

  // Hands one queued signal to the watches that want it; false when none did.
  bool deliver(Queued q) {
    DBusMessage* m = q.message;
    Signal s{field(dbus_message_get_sender(m)), field(dbus_message_get_path(m)),
             field(dbus_message_get_interface(m)), field(dbus_message_get_member(m)), {}};
    // The matching watches are collected before any handler runs, because a handler may add or
    // release watches and so change the list being walked. The shared pointers keep the entries
    // alive meanwhile.
    std::vector<std::shared_ptr<WatchEntry>> wanted;
    for (const auto& w : watches)
      if (w->active && matches(w->rule, s, q.sender_owns)) wanted.push_back(w);
    auto args = wanted.empty() ? Result<Args>() : read_args(m, fds_ok);
    // Everything needed has been copied out by now, so the reference can be dropped here for all
    // the paths below.
    dbus_message_unref(m);
    if (wanted.empty() || !args) return false;  // a message that cannot be read is ignored
    s.args = std::move(*args);
    for (const auto& w : wanted) {
      if (!w->active) continue;  // an earlier handler dropped this watch
      // A handler that throws does not keep the signal from the remaining handlers, and the signal
      // still counts as delivered.
      try {
        w->handler(s);
      } catch (...) {
      }
    }
    return true;
  }

  // Delivers at most one signal, to every watch that wants it, and returns true. Signals that no
  // watch wants are passed over within the same call. False means the time ran out; even a wait of
  // zero reads the socket once. Signals already queued are delivered before a lost connection is
  // reported.
  Result<bool> dispatch(Duration wait) {
    const auto deadline = Clock::now() + wait;
    bool read_once = false;
    for (;;) {
      drain();
      while (!backlog.empty()) {
        // Taken off the queue before the handlers run, so a handler that calls dispatch() itself
        // does not get the same signal again.
        Queued q = backlog.front();
        backlog.pop_front();
        if (deliver(std::move(q))) return true;
      }
      if (lost) return fail(std::string(kLostConnection));
      const auto now = Clock::now();
      if (now >= deadline && read_once) return false;
      pump(std::max(deadline - now, Duration::zero()));
      read_once = true;
    }
  }
};

}  // namespace detail

// ----- pending calls and watches -------------------------------------------------------------

PendingCall::PendingCall(std::shared_ptr<detail::Link> link, std::uint32_t serial, Clock::time_point reply_deadline)
    : link_(std::move(link)), serial_(serial), reply_deadline_(reply_deadline) {}
PendingCall::PendingCall(PendingCall&& o) noexcept
    : link_(std::move(o.link_)), serial_(o.serial_), reply_deadline_(o.reply_deadline_), result_(std::move(o.result_)) {}
// The call held so far is given up before the other one moves in; otherwise its slot would stay in
// the Link with nobody to take the reply.
PendingCall& PendingCall::operator=(PendingCall&& o) noexcept {
  if (this != &o) {
    abandon();
    link_ = std::move(o.link_);
    serial_ = o.serial_;
    reply_deadline_ = o.reply_deadline_;
    result_ = std::move(o.result_);
  }
  return *this;
}
PendingCall::~PendingCall() { abandon(); }

// A finished result is kept, so a later wait() returns it again without touching the connection.
// The Link is let go then, since the slot no longer exists.
std::optional<Result<Args>> PendingCall::wait(Clock::time_point until) {
  if (!result_ && link_) {
    result_ = link_->wait_reply(serial_, until, reply_deadline_);
    if (result_) link_.reset();
  }
  return result_;
}

// The service is not told; only our interest ends. A reply already read is released here, and one
// that comes later finds no slot and is dropped by drain().
void PendingCall::abandon() {
  if (!link_) return;
  if (auto node = link_->calls.extract(serial_); node && node.mapped().reply) dbus_message_unref(node.mapped().reply);
  link_.reset();
}

Watch::Watch(std::shared_ptr<detail::Link> link, std::shared_ptr<detail::WatchEntry> entry)
    : link_(std::move(link)), entry_(std::move(entry)) {}
Watch::Watch(Watch&& o) noexcept : link_(std::move(o.link_)), entry_(std::move(o.entry_)) {}
Watch& Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    release();
    link_ = std::move(o.link_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}
Watch::~Watch() { release(); }

void Watch::release() {
  if (!link_ || !entry_) return;
  // Cleared first, for a delivery that may be running: it holds the entry in its own list and
  // would still call the handler.
  entry_->active = false;
  std::erase(link_->watches, entry_);
  link_->remove_match(entry_->rule.text());
  // A reference into the entry, so entry_ must be reset only after the last use of `sender`.
  const std::string& sender = entry_->rule.sender;
  // The same test as `follow` in Connection::watch(); the two must stay alike, or the count of a
  // followed name goes wrong.
  if (!sender.empty() && sender[0] != ':' && sender != DBUS_SERVICE_DBUS) link_->unfollow_owner(sender);
  link_.reset();
  entry_.reset();
}

// ----- connections ---------------------------------------------------------------------------

namespace {

// A private connection is not shared with other users of libdbus in the process, so the Link may
// close it. The call also registers it with the bus, which open() has to do itself.
Result<std::shared_ptr<detail::Link>> from_bus(DBusBusType type) {
  init_threads();
  ScopedError err;
  DBusConnection* c = dbus_bus_get_private(type, &err.e);
  if (!c) return fail(err.text());
  return std::make_shared<detail::Link>(c);
}

}  // namespace

Result<Connection> Connection::session() { return Connection(TRY(from_bus(DBUS_BUS_SESSION))); }
Result<Connection> Connection::system() { return Connection(TRY(from_bus(DBUS_BUS_SYSTEM))); }
Result<Connection> Connection::open(const std::string& address) {
  init_threads();
  ScopedError err;
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err.e);
  if (!c) return fail(err.text());
  // A connection opened by address has no unique name until it is registered, and the bus accepts
  // nothing else from it before that. On failure no Link exists yet to clean up, so it is closed
  // and released by hand.
  if (!dbus_bus_register(c, &err.e)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return fail(err.text());
  }
  return Connection(std::make_shared<detail::Link>(c));
}

Connection::Connection(Connection&& o) noexcept : link_(std::move(o.link_)) {}
// The old link is closed even when pending calls or watches still hold it; their waits then end
// with the lost-connection error.
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (link_) link_->close();
    link_ = std::move(o.link_);
  }
  return *this;
}
// Closing here, not when the last pending call or watch lets go of the state: dropping the
// connection ends its traffic at once.
Connection::~Connection() {
  if (link_) link_->close();
}

Result<Args> Connection::call(const Call& c, Duration timeout) const { return link_->call(c, timeout); }

// The timeout counts from here, not from the first wait() on the result, so a call left alone for
// longer than that gets one last look at the socket and then fails.
Result<PendingCall> Connection::start_call(const Call& c, Duration timeout) const {
  const auto deadline = Clock::now() + timeout;
  auto serial = TRY(link_->send(c));
  return PendingCall(link_, serial, deadline);
}

Result<Value> Connection::get_property(const std::string& destination, const std::string& path,
                                       const std::string& interface, const std::string& name,
                                       Duration timeout) const {
  auto args = TRY(call({destination, path, DBUS_INTERFACE_PROPERTIES, "Get", {str(interface), str(name)}}, timeout));
  if (args.empty()) return fail("Get: empty reply");
  // The property arrives inside a variant, which is taken off here.
  return args[0].as_variant();
}

Result<Watch> Connection::watch(MatchRule rule, SignalHandler handler, Duration timeout) const {
  // An empty field means any value and is not checked. The check also keeps quotes out of the rule
  // text built below.
  for (const auto& [what, text, valid] :
       {std::tuple{"sender", &rule.sender, &dbus_validate_bus_name},
        std::tuple{"interface", &rule.interface, &dbus_validate_interface},
        std::tuple{"member", &rule.member, &dbus_validate_member},
        std::tuple{"path", &rule.path, &dbus_validate_path}})
    if (!text->empty() && !valid(text->c_str(), nullptr)) return fail(std::string("invalid ") + what + " '" + *text + "'");
  // Only a well-known name has to be traced to its owner. Signals carry a unique name as it is,
  // and those of the bus itself carry its well-known name.
  const bool follow = !rule.sender.empty() && rule.sender[0] != ':' && rule.sender != DBUS_SERVICE_DBUS;
  // Done before the watch's own rule is added, so that the owner is known when the first signals
  // of that rule arrive.
  if (follow) TRY(link_->follow_owner(rule.sender, timeout));
  auto added = link_->call({DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch", {str(rule.text())}}, timeout);
  if (!added) {
    // Takes back the count added above, so that a failed watch does not leave the name followed.
    if (follow) link_->unfollow_owner(rule.sender);
    return fail(added.error());
  }
  auto entry = std::make_shared<detail::WatchEntry>(detail::WatchEntry{std::move(rule), std::move(handler)});
  // Added only after the bus accepted the rule. Signals read earlier but still in the backlog can
  // reach this watch too, since matching happens at delivery.
  link_->watches.push_back(entry);
  return Watch(link_, std::move(entry));
}

Result<bool> Connection::dispatch(Duration wait) const { return link_->dispatch(wait); }

bool Connection::can_pass_fds() const { return link_->fds_ok; }
std::string Connection::unique_name() const { return field(dbus_bus_get_unique_name(link_->conn)); }
bool Connection::connected() const {
  // Notices a disconnect that libdbus has already seen. Replies and signals found on the way are
  // kept for their calls and for dispatch().
  link_->drain();
  return !link_->lost;
}

// ----- proxies -------------------------------------------------------------------------------

Result<Args> Proxy::call(std::string interface, std::string member, Args args) const {
  return connection_->call({destination_, path_, std::move(interface), std::move(member), std::move(args)}, timeout_);
}
Result<PendingCall> Proxy::start_call(std::string interface, std::string member, Args args) const {
  return connection_->start_call({destination_, path_, std::move(interface), std::move(member), std::move(args)},
                                 timeout_);
}
Result<Value> Proxy::get(const std::string& interface, const std::string& property) const {
  return connection_->get_property(destination_, path_, interface, property, timeout_);
}

Proxy make_proxy(const Connection& connection, std::string destination, std::string path, Duration timeout) {
  return Proxy(connection, std::move(destination), std::move(path), timeout);
}

// Returns the XML text as it came, without parsing it.
Result<std::string> introspect(const Proxy& proxy) {
  auto args = TRY(proxy.call(DBUS_INTERFACE_INTROSPECTABLE, "Introspect"));
  if (args.empty()) return fail("Introspect: the reply has no text");
  auto xml = args[0].as_string();
  if (!xml) return fail("Introspect: " + xml.error());
  return *xml;
}

bool is_object_path(std::string_view text) {
  // libdbus reads a C string: an embedded NUL would cut the text short.
  if (text.find('\0') != std::string_view::npos) return false;
  // A string_view need not end in a NUL, which the C function relies on, hence the copy.
  const std::string copy(text);
  return dbus_validate_path(copy.c_str(), nullptr);
}

}  // namespace vellamor::dbus
