#pragma once
// The application icon, embedded as PNG images (8-bit RGBA) at the sizes of the hicolor theme
// folders it is installed into. The desktop entry installs all of them; the tray picks one.

#include <span>
#include <string_view>

namespace vellamor {

struct AppIcon {
  std::string_view size_name;  // the hicolor folder: "32x32", "128x128", ...
  int pixels;                  // width and height
  std::span<const unsigned char> png;
};

// The icon's name in the icon theme: the installed desktop entry's Icon, and the files it is
// installed as.
inline constexpr std::string_view kAppIconName = "vellamor-desktop";

// Smallest first: 32, 128, 256, 512 pixels.
std::span<const AppIcon> app_icons();

}  // namespace vellamor
