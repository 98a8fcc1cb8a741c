#include "tray.h"

namespace vellamor {

Result<void> build_tray(shell::App&) { return {}; }

// No tray is built yet in this program: the calls have nothing to update.
void update_tray_account_rows() {}

void set_tray_quota_text(std::string) {}

void retitle_tray(shell::App&) {}

}  // namespace vellamor
