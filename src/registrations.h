#pragma once
// The program's assembly: what each feature module adds to the shared tables (the commands of the
// page bridge). The dispatcher below knows none of the features; the features register here.

namespace vellamor {

// Registers every command whose body the program has. Called once, before the event loop starts.
void install_commands();

}  // namespace vellamor
