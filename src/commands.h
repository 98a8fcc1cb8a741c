#pragma once
// The command dispatcher: the one entry point for the page calls that the shell delivers. It
// finds a command by its exact name, takes its arguments out of the call's JSON object, runs the
// body inline (main thread) or as a task of its own on the async runtime, and answers the call
// exactly once: the body's value as JSON, or its failure text.

#include <asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>

#include "common.h"
#include "platform/json.h"
#include "platform/shell.h"

namespace vellamor {
struct AutostartError;
}

namespace vellamor::commands {

// A command's answer: its success value (null when it returns nothing) or its failure text.
using Answer = Result<json::Ordered>;
// Inline bodies run to completion on the main thread, inside the dispatcher.
using InlineBody = std::function<Answer(shell::App& app, const json::Sorted& args)>;
// Async bodies run as a task of their own on the async runtime; arguments are taken at the
// start of the task.
using AsyncBody = std::function<asio::awaitable<Answer>(shell::App app, json::Sorted args)>;

// Adds a command to the table; a later registration of the same name replaces the earlier one.
// Called before the event loop starts (the table is read on the main thread only after that).
void register_inline(std::string name, InlineBody body);
void register_async(std::string name, AsyncBody body);
// An async command whose body waits on the network or the Secret Service from start to end: the
// body runs on the blocking pool, so that no runtime thread is held by its waits.
using BlockingBody = std::function<Answer(shell::App& app, const json::Sorted& args)>;
void register_blocking(std::string name, BlockingBody body);

// The shell's command handler. True when the name is a command of the table (the call is then
// answered here or by the task started here); false otherwise, and the shell rejects the call
// with "Command " + name + " not found". Names match byte for byte, in full.
bool dispatch_command(shell::App& app, const shell::Call& call);

// Argument extraction. A missing key fails with "command <name> missing required key <key>",
// a value of another JSON type with the JSON reader's type error; either is answered as
// "invalid args `<key>` for command `<name>`: <cause>".
Result<std::string> arg_string(const json::Sorted& args, std::string_view command, std::string_view key);
Result<bool> arg_bool(const json::Sorted& args, std::string_view command, std::string_view key);
Result<double> arg_number(const json::Sorted& args, std::string_view command, std::string_view key);
// The raw value (for arguments read by a reader of their own, such as a whole Settings object);
// the reader's failure goes through arg_error.
Result<const json::Sorted*> arg_value(const json::Sorted& args, std::string_view command, std::string_view key);
std::string arg_error(std::string_view command, std::string_view key, std::string_view cause);

// Logs "<key>: <error>" and returns the key's translation: the common failure of the commands.
std::string report_command_error(std::string_view key, std::string_view error);
// report_command_error with the key general.export_failed.
std::string report_export_failed(std::string_view error);
// report_command_error with the display text of the autostart step's error.
std::string report_autostart_error(std::string_view key, const AutostartError& error);

}  // namespace vellamor::commands
