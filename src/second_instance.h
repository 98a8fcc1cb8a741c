#pragma once
// What a later launch of the program does in the running one: with the word `toggle` among its
// arguments it starts or ends a round (the manual talk-key route binds exactly that command);
// any other launch brings the settings window forward.

#include <string>
#include <vector>

#include "platform/shell.h"

namespace vellamor {

// The single-instance guard's callback (main thread). `args` is the later launch's whole
// argument list, the program path first; `cwd` is not used.
void on_second_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace vellamor
