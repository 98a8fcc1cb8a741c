// The command dispatcher and its table.
#include "commands.h"

#include <map>
#include <mutex>
#include <variant>

#include "i18n.h"
#include "linux_launch.h"
#include "log.h"
#include "platform/runtime.h"

namespace vellamor::commands {

namespace {

using Body = std::variant<InlineBody, AsyncBody>;

// One map holds both kinds of body, so a name is either inline or async, never both. The mutex
// covers the map alone and is not held while a body runs.
struct Table {
  std::mutex mutex;
  std::map<std::string, Body, std::less<>> bodies;
};

// Built on first use, so a registration made early in startup still finds the table ready.
Table& table() {
  static Table t;
  return t;
}

// Takes the answer by value so that a failure text can be moved into the rejection.
void answer(const shell::Call& call, Answer a) {
  if (a) call.resolve(*a);
  else call.reject(std::move(a.error()));
}

}  // namespace

// Assigning through the subscript is what lets a later registration win, even when it changes the
// command from async to inline.
void register_inline(std::string name, InlineBody body) {
  std::lock_guard g(table().mutex);
  table().bodies[std::move(name)] = std::move(body);
}

void register_async(std::string name, AsyncBody body) {
  std::lock_guard g(table().mutex);
  table().bodies[std::move(name)] = std::move(body);
}

namespace {

// A coroutine of its own with its arguments by value: nothing it uses lives in a lambda object.
// (The job is a named local: g++ 12 mishandles capturing temporaries inside co_await.)
asio::awaitable<Answer> run_on_blocking_pool(std::string name, BlockingBody body, shell::App app, json::Sorted args) {
  // The job owns the body, app and arguments, since it runs on another thread. It is mutable
  // because the body takes the app by non-const reference.
  std::function<Answer()> job = [body = std::move(body), app, args = std::move(args)]() mutable { return body(app, args); };
  // Two results are nested here. The outer one fails when the job itself could not deliver an
  // answer, and that error gets the command's name; the inner one is the body's own answer and
  // passes on unchanged, failure text included.
  auto done = co_await rt::run_blocking(std::move(job));
  if (!done) co_return Answer(fail("command " + name + " failed: " + done.error().text));
  co_return std::move(*done);
}

}  // namespace

void register_blocking(std::string name, BlockingBody body) {
  // Copied first, because the name is moved into the registration while the lambda still needs it
  // for its failure text.
  std::string command = name;
  register_async(std::move(name), [command = std::move(command), body = std::move(body)](shell::App app, json::Sorted args) {
    // Body and name are copied for each call, so the registered lambda keeps its own and can serve
    // overlapping calls.
    return run_on_blocking_pool(command, body, std::move(app), std::move(args));
  });
}

bool dispatch_command(shell::App& app, const shell::Call& call) {
  Body body;
  {
    std::lock_guard g(table().mutex);
    auto it = table().bodies.find(call.name());
    // The call is left unanswered on this path; the false tells the shell to reject it.
    if (it == table().bodies.end()) return false;
    // Copied out so that the lock is released before the body runs: a slow body holds up no
    // lookup, and replacing the entry cannot destroy a body in use.
    body = it->second;
  }
  if (auto* run = std::get_if<InlineBody>(&body)) {
    // A body that throws (a library reading the page's JSON, say) still answers its call, and
    // nothing unwinds into the shell's C callback.
    Answer a = fail("command " + call.name() + " failed");
    try {
      a = (*run)(app, call.args());
    } catch (const std::exception& e) {
      a = fail("command " + call.name() + " failed: " + e.what());
    } catch (...) {
      a = fail("command " + call.name() + " failed: unknown exception");
    }
    answer(call, std::move(a));
    return true;
  }
  // A task of its own for every call: none waits for another, and each answers its own call.
  auto async = std::get<AsyncBody>(std::move(body));
  // App and call are captured by value because the task goes on after this function has returned
  // and its reference parameters may be gone.
  rt::spawn([app, call, async = std::move(async)]() -> asio::awaitable<void> {
    Answer a = fail("command " + call.name() + " failed");
    std::string thrown;
    try {
      a = co_await async(app, call.args());
    } catch (const std::exception& e) {
      thrown = e.what();
    } catch (...) {
      thrown = "unknown exception";
    }
    // An exception with an empty text skips this line, and the call gets the general failure set
    // before the try.
    if (!thrown.empty()) a = fail("command " + call.name() + " failed: " + thrown);
    answer(call, std::move(a));
  });
  // Means only that the task was handed over; its answer comes later.
  return true;
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(cause);
}

// The pointer leads into `args`, so it is valid only while that object lives unchanged.
Result<const json::Sorted*> arg_value(const json::Sorted& args, std::string_view command, std::string_view key) {
  const json::Sorted* v = json::member(args, key);
  if (!v)
    return fail(arg_error(command, key,
                          "command " + std::string(command) + " missing required key " + std::string(key)));
  return v;
}

Result<std::string> arg_string(const json::Sorted& args, std::string_view command, std::string_view key) {
  // A missing key returns from here with its text already complete; only a type error is wrapped
  // below.
  const json::Sorted* v = TRY(arg_value(args, command, key));
  auto r = json::as_string(*v);
  if (!r) return fail(arg_error(command, key, r.error()));
  return *r;
}

Result<bool> arg_bool(const json::Sorted& args, std::string_view command, std::string_view key) {
  const json::Sorted* v = TRY(arg_value(args, command, key));
  auto r = json::as_bool(*v);
  if (!r) return fail(arg_error(command, key, r.error()));
  return *r;
}

Result<double> arg_number(const json::Sorted& args, std::string_view command, std::string_view key) {
  const json::Sorted* v = TRY(arg_value(args, command, key));
  auto r = json::as_f64(*v);
  if (!r) return fail(arg_error(command, key, r.error()));
  return *r;
}

// The cause goes to the log alone. The caller gets just the translated text, so whatever is needed
// to diagnose the failure must be in `error`.
std::string report_command_error(std::string_view key, std::string_view error) {
  log_line(std::string(key) + ": " + std::string(error));
  return t(key);
}

std::string report_export_failed(std::string_view error) { return report_command_error("general.export_failed", error); }

std::string report_autostart_error(std::string_view key, const AutostartError& error) {
  return report_command_error(key, error.display());
}

}  // namespace vellamor::commands
