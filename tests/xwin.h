#pragma once
// Windows as the X server sees them from outside the program: xdotool, xwininfo, import.
#include <cstdlib>
#include <string>

#include "shell_fixture.h"

namespace xwin {

// The id of the visible window with exactly this title ("" when none shows up).
inline std::string id_of(const std::string& title) {
  std::string id;
  shelltest::eventually([&] {
    id = shelltest::sh("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n1");
    return !id.empty();
  });
  return id;
}

// One field of `xwininfo -id`.
inline std::string field(const std::string& id, const std::string& name) {
  return shelltest::sh("xwininfo -id " + id + " 2>/dev/null | sed -n 's/^ *" + name + ": *//p'");
}

inline bool mapped(const std::string& id) { return field(id, "Map State") == "IsViewable"; }
inline bool unmapped(const std::string& id) { return field(id, "Map State") == "IsUnMapped"; }

struct Geometry {
  int x = -1, y = -1, w = -1, h = -1;
  bool operator==(const Geometry&) const = default;
};

inline Geometry geometry(const std::string& id) {
  Geometry g;
  auto num = [&](const char* f) {
    std::string v = field(id, f);
    return v.empty() ? -1 : std::atoi(v.c_str());
  };
  g.x = num("Absolute upper-left X");
  g.y = num("Absolute upper-left Y");
  g.w = num("Width");
  g.h = num("Height");
  return g;
}

inline std::ostream& operator<<(std::ostream& o, const Geometry& g) {
  return o << g.w << "x" << g.h << "+" << g.x << "+" << g.y;
}

// "r,g,b" of one pixel of a PNG.
inline std::string pixel(const std::string& png, int x, int y) {
  std::string p = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
  return shelltest::sh("convert '" + png + "' -format '%[fx:round(255*" + p + ".r)],%[fx:round(255*" + p +
                       ".g)],%[fx:round(255*" + p + ".b)]' info:");
}

}  // namespace xwin
