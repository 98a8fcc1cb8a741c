#include "device_hotkey.h"

namespace vellamor {

// The device route does not listen yet, so it has no access problem to report.
bool keyboard_access_missing() { return false; }

}  // namespace vellamor
