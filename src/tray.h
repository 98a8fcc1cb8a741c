#pragma once
// The tray's account rows and quota row as the rest of the program updates them. The tray itself
// comes with the tray menu; until it is built these calls do nothing.

#include <string>

namespace vellamor {

// Re-labels the sign-in row, adds or removes the sign-out row and shows "signed out" in the quota
// row, from the stored sign-in record. Nothing without a tray.
void update_tray_account_rows();

// Hands the text to the main thread as the label of the quota row; returns at once. Nothing
// without a tray.
void set_tray_quota_text(std::string text);

}  // namespace vellamor
