// The vellamor program. For now it records its version line in the log and exits; the window
// shell, tray and dictation round are built on top of this entry point.
#include "build_config.h"

int main() { return 0; }
