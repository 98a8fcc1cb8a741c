#pragma once
// Our thin layer over libdbus: private bus connections, method calls with a reply timeout,
// property reads, signal watches with handlers, dispatch with a bounded wait, and unix fd
// passing. Every peer of the program on D-Bus (the portals, logind, the systemd user manager) is
// reached through it.
//
// Threads: a Connection, and everything made from it (proxies, pending calls, watches), is used
// by one thread at a time. It may move to another thread whole, but two threads never use it at
// once. Signal handlers run on the thread that calls `dispatch`, inside that call.
//
// Incoming traffic is kept in arrival order: a signal that arrives while a call waits for its
// reply stays queued and reaches its handler at a later `dispatch`, never dropped (a portal may
// send a request's Response before the reply of the method that made the request).
//
// Nothing here waits without a limit once connected: calls have a reply timeout, pending calls
// and dispatch take a deadline, and a pending call can be abandoned. Connecting itself is
// libdbus's own bus handshake.
//
// Error texts: an error reply reads "<error name>: <error message>"; a reply that does not come
// within its timeout reads "org.freedesktop.DBus.Error.NoReply: ..."; a lost connection reads
// exactly `kLostConnection`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common.h"

namespace vellamor::dbus {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// The text of every failure caused by a connection that is gone.
inline constexpr std::string_view kLostConnection = "Failed to read/write data, disconnected from D-Bus?";

// A received (or to be sent) file descriptor, shared by every copy of the value that holds it
// and closed with the last of them, unless someone takes it over first.
class UnixFd {
 public:
  UnixFd() = default;
  // Takes ownership of `fd` (ignored when negative).
  explicit UnixFd(int fd);
  // The descriptor, or -1 when there is none or it was taken.
  int get() const;
  // Hands the descriptor to the caller, who must close it; every copy then holds -1.
  int take();
  bool operator==(const UnixFd& other) const { return owned_ == other.owned_; }

 private:
  struct Owned;
  std::shared_ptr<Owned> owned_;
};

struct Value;
using Args = std::vector<Value>;
// An `a{sv}` read back: keys in message order, variant contents unwrapped.
using VarDict = std::vector<std::pair<std::string, Value>>;

// One D-Bus value of any type, nested as deep as the message nests it. `type` is its complete
// type signature ("s", "a{sv}", "(sav)", ...). Contents by the first letter of the type:
//   b: bool; y, q, u, t: uint64; n, i, x: int64; d: double; s, o, g: text; h: UnixFd;
//   v: one Value (the content); a, (, {: the elements, members or key and value.
struct Value {
  std::string type;
  std::variant<bool, std::int64_t, std::uint64_t, double, std::string, UnixFd, std::vector<Value>> data;

  bool operator==(const Value&) const = default;

  // Readers: the content when the value has that type, else "unexpected type ..." as error.
  Result<bool> as_bool() const;                  // b
  Result<std::int32_t> as_i32() const;           // i
  Result<std::uint32_t> as_u32() const;          // u
  Result<std::int64_t> as_i64() const;           // x
  Result<std::uint64_t> as_u64() const;          // t
  Result<double> as_double() const;              // d
  Result<std::string> as_string() const;         // s
  Result<std::string> as_object_path() const;    // o
  Result<UnixFd> as_fd() const;                  // h
  Result<Value> as_variant() const;              // v: the content
  Result<std::vector<Value>> items() const;      // any array (of a dict: its entries)
  Result<std::vector<Value>> members() const;    // a structure or a dict entry
  Result<VarDict> as_vardict() const;            // a{sv}
};

// Builders. Containers are checked when a message is built from them: an element or member of
// the wrong type fails that call with a text, never a crash.
Value boolean(bool v);
Value byte(std::uint8_t v);
Value i32(std::int32_t v);
Value u32(std::uint32_t v);
Value i64(std::int64_t v);
Value u64(std::uint64_t v);
Value f64(double v);
Value str(std::string v);
Value object_path(std::string v);
Value fd(UnixFd v);
Value variant(Value content);
Value array(std::string element_type, std::vector<Value> items);
Value structure(std::vector<Value> members);
Value dict_entry(Value key, Value value);
Value dict(std::string key_type, std::string value_type, std::vector<std::pair<Value, Value>> entries);
// a{sv}: each value is wrapped in a variant here.
Value vardict(std::vector<std::pair<std::string, Value>> entries);

// The first entry of `d` named `key`, or null.
const Value* find(const VarDict& d, std::string_view key);

// The concatenated types of `args` ("ua{sv}" for a portal Response).
std::string signature(const Args& args);
// Fails with "unexpected arguments: <got>, expected <want>" unless `args` have exactly that signature.
Result<void> expect_signature(const Args& args, std::string_view want);

// A method call to send.
struct Call {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  Args args;
};

// A received signal, handed to the handlers whose rule it matches.
struct Signal {
  std::string sender;  // the sender's unique name (or org.freedesktop.DBus for the bus itself)
  std::string path;
  std::string interface;
  std::string member;
  Args args;
};

// Which signals a watch wants. Empty fields match anything. A well-known `sender` name matches
// signals from whoever owns that name when the signal arrives, so a peer cannot pass itself off
// as the named service, not even with a signal addressed to us directly.
struct MatchRule {
  std::string sender;
  std::string interface;
  std::string member;
  std::string path;

  // The AddMatch text: "type='signal'" and the set fields.
  std::string text() const;
  bool operator==(const MatchRule&) const = default;
};

using SignalHandler = std::function<void(const Signal&)>;

namespace detail {
struct Link;
struct WatchEntry;
}

class Connection;

// A method call in flight. Dropping it, or `abandon`, forgets the call: a reply that comes
// later is discarded.
class PendingCall {
 public:
  PendingCall(PendingCall&&) noexcept;
  PendingCall& operator=(PendingCall&&) noexcept;
  ~PendingCall();

  // Reads the connection until the reply arrives, the call's reply timeout passes, or `until`
  // passes. The result, or nothing when `until` came first (the call then stays pending; a reply
  // that is already there when `until` passes is still returned). Signals read meanwhile stay
  // queued for `dispatch`. Once there is a result, every later call gives it again.
  std::optional<Result<Args>> wait(Clock::time_point until);
  // The result if it is there now, without waiting.
  std::optional<Result<Args>> poll() { return wait(Clock::time_point::min()); }
  void abandon();

 private:
  friend class Connection;
  PendingCall(std::shared_ptr<detail::Link> link, std::uint32_t serial, Clock::time_point reply_deadline);
  std::shared_ptr<detail::Link> link_;
  std::uint32_t serial_ = 0;
  Clock::time_point reply_deadline_{};
  std::optional<Result<Args>> result_;
};

// An active signal watch. Dropping it removes the rule from the bus (RemoveMatch, whose failure
// is ignored) and the handler from the connection: no signal reaches the handler afterwards.
class Watch {
 public:
  Watch() = default;
  Watch(Watch&&) noexcept;
  Watch& operator=(Watch&&) noexcept;
  ~Watch();

 private:
  friend class Connection;
  Watch(std::shared_ptr<detail::Link> link, std::shared_ptr<detail::WatchEntry> entry);
  void release();
  std::shared_ptr<detail::Link> link_;
  std::shared_ptr<detail::WatchEntry> entry_;
};

// A private connection to a bus, with exit-on-disconnect off: a bus that goes away fails the
// calls and dispatch of this connection and leaves the process alone. Dropping it closes it.
class Connection {
 public:
  static Result<Connection> session();
  static Result<Connection> system();
  // A bus at an explicit address (tests, and a second bus of any kind).
  static Result<Connection> open(const std::string& address);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Sends the call and waits for its reply up to `timeout`: the reply's arguments, or the
  // error's name and message, a timeout, or a lost connection as text.
  Result<Args> call(const Call& c, Duration timeout) const;
  // Sends the call and returns at once; the reply is waited for through the PendingCall.
  Result<PendingCall> start_call(const Call& c, Duration timeout) const;
  // org.freedesktop.DBus.Properties.Get: the property's value (the variant's content).
  Result<Value> get_property(const std::string& destination, const std::string& path,
                             const std::string& interface, const std::string& name, Duration timeout) const;

  // Adds the rule on the bus (AddMatch, waiting up to `timeout`), then registers the handler.
  // The error of a refused AddMatch is returned as it came. A well-known sender name costs one
  // more exchange with the bus, to learn and follow that name's owner.
  Result<Watch> watch(MatchRule rule, SignalHandler handler,
                      Duration timeout = std::chrono::seconds(5)) const;

  // Waits up to `wait` for the next incoming signal that some watch wants and runs the handlers
  // whose rules it matches; at most one such message per call (messages nobody watches are
  // dropped on the way). True when handlers ran, false when the wait ended with nothing. A lost connection is the error `kLostConnection` (messages that arrived
  // before the loss are still handed out first).
  Result<bool> dispatch(Duration wait) const;

  // True when unix fds can travel on this connection (`h` values in either direction).
  bool can_pass_fds() const;
  // Our unique name on the bus (":1.42").
  std::string unique_name() const;
  bool connected() const;

 private:
  explicit Connection(std::shared_ptr<detail::Link> link) : link_(std::move(link)) {}
  std::shared_ptr<detail::Link> link_;
};

// A destination and object path with the reply timeout of every call made through it.
class Proxy {
 public:
  Proxy(const Connection& connection, std::string destination, std::string path, Duration timeout)
      : connection_(&connection), destination_(std::move(destination)), path_(std::move(path)), timeout_(timeout) {}

  Result<Args> call(std::string interface, std::string member, Args args = {}) const;
  Result<PendingCall> start_call(std::string interface, std::string member, Args args = {}) const;
  Result<Value> get(const std::string& interface, const std::string& property) const;

  const Connection& connection() const { return *connection_; }
  const std::string& destination() const { return destination_; }
  const std::string& path() const { return path_; }
  Duration timeout() const { return timeout_; }

 private:
  const Connection* connection_;
  std::string destination_;
  std::string path_;
  Duration timeout_;
};

// The proxy must not outlive the connection.
Proxy make_proxy(const Connection& connection, std::string destination, std::string path, Duration timeout);

// org.freedesktop.DBus.Introspectable.Introspect through the proxy: the XML text. A reply
// without a text as its first argument is an error.
Result<std::string> introspect(const Proxy& proxy);

// True when the text is a valid D-Bus object path ("/", or "/" and non-empty elements of
// [A-Za-z0-9_] joined by "/").
bool is_object_path(std::string_view text);

}  // namespace vellamor::dbus
