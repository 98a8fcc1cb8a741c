/*
 * Gathers four linked-in PNG images in a table built on first use; the returned span views static
 * storage, so it stays valid and callers free nothing.
 */
#include "app_icons.h"

#include <array>
#include <cstddef>

extern const unsigned char vellamor_icon_32[], vellamor_icon_128[], vellamor_icon_256[], vellamor_icon_512[];
extern const std::size_t vellamor_icon_32_size, vellamor_icon_128_size, vellamor_icon_256_size, vellamor_icon_512_size;

namespace vellamor {

std::span<const AppIcon> app_icons() {
  static const std::array<AppIcon, 4> icons{{
      {"32x32", 32, {vellamor_icon_32, vellamor_icon_32_size}},
      {"128x128", 128, {vellamor_icon_128, vellamor_icon_128_size}},
      {"256x256", 256, {vellamor_icon_256, vellamor_icon_256_size}},
      {"512x512", 512, {vellamor_icon_512, vellamor_icon_512_size}},
  }};
  return icons;
}

}  // namespace vellamor
