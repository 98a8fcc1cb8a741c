#include "tray.h"

namespace vellamor {

// No tray is built yet in this program: both calls have nothing to update.
void update_tray_account_rows() {}

void set_tray_quota_text(std::string) {}

}  // namespace vellamor
