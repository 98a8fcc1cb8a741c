// A desktop entry in the data directory, which any program of the user may have written: the
// reader that decides whether it is ours and for which AppImage. The input read as an AppImage
// path checks the writer against that reader: the entry written for a path must read back as that
// path, or a later start would remove a live AppImage's entry or keep a stale one.

#include "fuzz_target.h"
#include "launcher_path.h"
#include "linux_launch.h"

using namespace vellamor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::bytes_of(data, size);
  if (auto appimage = installed_entry_appimage(text)) FUZZ_CHECK(appimage->size() <= text.size());
  (void)unescape_desktop_value(text);
  FUZZ_CHECK(unescape_desktop_value(escape_desktop_value(text)) == text);
  if (text.find('\0') != std::string_view::npos) return 0;  // no path holds a NUL
  const std::filesystem::path appimage{std::string(text)};
  if (auto exec = desktop_exec_arg(appimage)) {
    auto back = installed_entry_appimage(desktop_entry_text(*exec, appimage));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == appimage.native());
  }
  return 0;
}
