#pragma once
// The tray's account rows and quota row as the rest of the program updates them. The tray itself
// comes with the tray menu; until it is built these calls do nothing.

#include <string>

#include "common.h"
#include "platform/shell.h"

namespace vellamor {

// Builds the tray icon and its menu once, at start; an error fails the start.
Result<void> build_tray(shell::App& app);

// Re-labels the sign-in row, adds or removes the sign-out row and shows "signed out" in the quota
// row, from the stored sign-in record. Nothing without a tray.
void update_tray_account_rows();

// Hands the text to the main thread as the label of the quota row; returns at once. Nothing
// without a tray.
void set_tray_quota_text(std::string text);

// Re-reads the tray's texts that follow the settings and the talk key (title, hint row, output
// language). Nothing without a tray.
void retitle_tray(shell::App& app);

}  // namespace vellamor
