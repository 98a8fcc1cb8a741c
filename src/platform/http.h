#pragma once
// The one HTTP driver of the program, on libcurl: every service call and both uploads use it.
//
// A `Client` is built per request with its whole-request time limit (connecting, sending the
// body and receiving the whole answer). Server certificates are checked against the root set
// built into the program (taken from Debian's ca-certificates when it was built), never the
// system store; proxies come from the standard environment variables.
//
// A request runs on a thread of its own from the moment it is sent. Its body is pulled chunk by
// chunk from a `BodySource`, so the owner sees when the connection takes data; a source with
// nothing ready yet says so and wakes the transfer later. The answer's status and headers are
// signalled before its body. Dropping the `Pending` abandons the request with its connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"

namespace vellamor::http {

struct Header {
  std::string name;
  std::string value;
};

// What a body source hands over when the connection asks for more.
struct Pull {
  enum class Kind { Data, Wait, End, Error };
  Kind kind = Kind::End;
  std::string bytes;  // Data: the next chunk; Error: the text that fails the request

  static Pull data(std::string chunk) { return {Kind::Data, std::move(chunk)}; }
  static Pull wait() { return {Kind::Wait, {}}; }
  static Pull end() { return {Kind::End, {}}; }
  static Pull error(std::string text) { return {Kind::Error, std::move(text)}; }
};

// Wakes a transfer whose body source answered Wait. Safe to call from any thread, any number of
// times, also after the transfer has ended.
using Waker = std::function<void()>;

// A request body pulled by the connection. `pull` runs on the transfer's thread each time the
// connection can take more data: Data hands over the next chunk (the connection has taken the
// previous one), Wait pauses the upload until `wake` is called, End ends the body cleanly,
// Error fails the request. The source is destroyed on the transfer's thread when the request
// ends or is abandoned.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Length in bytes when known in advance (sent as Content-Length); none sends the body chunked.
  virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
  virtual Pull pull(const Waker& wake) = 0;
};

// A body of bytes known in advance, handed over in chunks of at most `chunk` bytes.
std::unique_ptr<BodySource> bytes_body(std::string bytes, std::size_t chunk = 16384);

// A multipart/form-data body: text parts and file parts in the order added. A file part's bytes
// come from a body source of known or unknown length; the whole body has a known length only
// when every file part has one.
class Multipart {
 public:
  Multipart();  // a random boundary
  explicit Multipart(std::string boundary);
  Result<void> text(std::string_view name, std::string_view value);
  // Fails when the content type is not a plain "type/subtype" or a name cannot be quoted.
  Result<void> file(std::string_view name, std::string_view file_name, std::string_view content_type,
                    std::unique_ptr<BodySource> body);
  // "multipart/form-data; boundary=<boundary>"
  std::string content_type() const;
  std::unique_ptr<BodySource> into_body() &&;

 private:
  struct Segment {
    std::string bytes;
    std::unique_ptr<BodySource> source;  // set for the contents of a file part
  };
  std::string boundary_;
  std::vector<Segment> segments_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string content_type;           // sent as Content-Type when there is a body
  std::unique_ptr<BodySource> body;   // none: no body
  // The longest answer body taken; a longer one fails the request with "answer larger than <n>
  // bytes" instead of growing without end in memory.
  std::size_t answer_limit = std::size_t{16} << 20;
};

// A POST of a multipart form (content type and body taken from the form).
Request multipart_post(std::string url, Multipart form);

// A POST of a JSON text with the content type "application/json".
Request json_post(std::string url, std::string json_text);

struct Head {
  int status = 0;
  std::vector<Header> headers;  // in the order received; names as the server wrote them
  // First header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A request in flight. Not copyable; dropping it abandons the request and closes its connection.
class Pending {
 public:
  struct State;
  explicit Pending(std::shared_ptr<State> state);
  Pending(Pending&&) noexcept;
  Pending& operator=(Pending&&) noexcept;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending();

  // Waits until the answer's status and headers are in, or the request failed.
  Result<Head> head();
  // The same, waiting at most `wait`; none while the request is still without an answer.
  std::optional<Result<Head>> head_for(std::chrono::milliseconds wait);
  // After the head: waits for the rest of the answer and gives the whole body.
  Result<std::string> body();
  // True when the request failed because its time limit ran out.
  bool timed_out() const;
  // Called on the transfer's thread whenever the head arrives or the request ends; lets an
  // asynchronous owner wake its own waiter. Replaces an earlier function. Once this (or dropping
  // the Pending) has returned, the earlier function is neither running nor called again.
  void on_change(std::function<void()> notify);

 private:
  void abandon();
  std::shared_ptr<State> state_;
};

class Client {
 public:
  // A client whose requests must be complete within `time_limit`; fails with the library's text.
  static Result<Client> build(std::chrono::milliseconds time_limit);

  // Starts the request on its own thread. Fails without a request when it cannot be made
  // (method, URL or header refused, no thread).
  Result<Pending> send(Request request) &&;

  // Convenience for small answers: sends and waits for the head.
  Result<std::pair<Head, Pending>> send_and_wait(Request request) &&;

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

#ifdef VELLAMOR_TESTING
// Replaces the built-in root certificates (PEM text) for the rest of the process; an empty text
// goes back to the built-in set.
void set_root_certificates_for_tests(std::string pem);
// Gives the sockets of later requests a send buffer of that many bytes (0: the system's), so
// that a test on loopback sees a small body stall instead of vanishing into the kernel.
void set_send_buffer_for_tests(int bytes);
#endif

}  // namespace vellamor::http
