// The tray icon: an AppIndicator (StatusNotifierItem with its menu over dbusmenu), the library
// loaded at run time so that the program starts on desktops without it installed.
#include <dlfcn.h>

#include <filesystem>
#include <fstream>

#include "platform/shell_internal.h"
#include "platform/shell_menu.h"

namespace vellamor::shell {

namespace {

using NewWithPath = GObject* (*)(const gchar*, const gchar*, int, const gchar*);
using NewIndicator = GObject* (*)(const gchar*, const gchar*, int);
using SetStatus = void (*)(GObject*, int);
using SetMenu = void (*)(GObject*, GtkMenu*);
using SetTitle = void (*)(GObject*, const gchar*);

struct Indicator {
  void* lib = nullptr;
  NewWithPath new_with_path = nullptr;
  NewIndicator new_indicator = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetTitle set_title = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Debian 12 ships the Ayatana library; the older libappindicator3 is tried after it.
Result<Indicator> load_indicator() {
  static Indicator cached;
  if (cached.lib) return cached;
  const char* names[] = {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
  std::string errors;
  for (const char* name : names) {
    void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* e = dlerror();
      errors += std::string(errors.empty() ? "" : "; ") + (e ? e : name);
      continue;
    }
    Indicator ind;
    ind.lib = lib;
    ind.new_with_path = reinterpret_cast<NewWithPath>(dlsym(lib, "app_indicator_new_with_path"));
    ind.new_indicator = reinterpret_cast<NewIndicator>(dlsym(lib, "app_indicator_new"));
    ind.set_status = reinterpret_cast<SetStatus>(dlsym(lib, "app_indicator_set_status"));
    ind.set_menu = reinterpret_cast<SetMenu>(dlsym(lib, "app_indicator_set_menu"));
    ind.set_title = reinterpret_cast<SetTitle>(dlsym(lib, "app_indicator_set_title"));
    if (!ind.new_with_path || !ind.new_indicator || !ind.set_status || !ind.set_menu) {
      errors += std::string(errors.empty() ? "" : "; ") + name + ": missing symbols";
      dlclose(lib);
      continue;
    }
    cached = ind;
    return cached;
  }
  return fail("load tray library: " + errors);
}

// The PNG goes where the indicator host can read it by path: the user's runtime directory.
Result<std::filesystem::path> write_icon(const std::string& app_id, const std::string& id, const std::string& png) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / (app_id + "-tray");
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("tray icon: " + ec.message());
  std::filesystem::path file = dir / (id + ".png");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  out.close();
  if (!out) return fail("tray icon: cannot write " + file.string());
  return file;
}

}  // namespace

struct Tray::Rec {
  App app;
  Indicator ind;
  GObject* indicator = nullptr;
  Menu menu;
  ~Rec() {
    GObject* i = indicator;
    if (!i) return;
    if (app.on_main_thread()) g_object_unref(i);
    else app.post_to_main([i] { g_object_unref(i); });
  }
};

Result<Tray> Tray::build(App app, TrayOptions o) {
  if (o.id.empty()) return fail("build tray: no id");
  Indicator ind = TRY(load_indicator());
  std::string icon_name = o.icon_name;
  std::string theme_path;
  if (!o.icon_png.empty()) {
    auto file = TRY(write_icon(MenuAccess::impl(app)->options.app_id, o.id, o.icon_png));
    icon_name = file.stem().string();
    theme_path = file.parent_path().string();
  }
  if (icon_name.empty()) icon_name = "application-x-executable";
  auto rec = std::make_shared<Rec>(Rec{app, ind, nullptr, o.menu});
  auto r = app.run_on_main_and_wait([&]() -> Result<void> {
    GObject* indicator = theme_path.empty()
                             ? ind.new_indicator(o.id.c_str(), icon_name.c_str(), kCategoryApplicationStatus)
                             : ind.new_with_path(o.id.c_str(), icon_name.c_str(), kCategoryApplicationStatus,
                                                 theme_path.c_str());
    if (!indicator) return fail("build tray: the indicator was not created");
    if (ind.set_title && !o.tooltip.empty()) ind.set_title(indicator, o.tooltip.c_str());
    ind.set_menu(indicator, GTK_MENU(o.menu.gtk_menu()));
    ind.set_status(indicator, kStatusActive);
    rec->indicator = indicator;
    return {};
  });
  if (!r) return fail("build tray: " + r.error());
  if (!*r) return fail(r->error());
  return Tray(rec);
}

Result<void> Tray::set_tooltip(std::string text) {
  auto rec = rec_;
  if (!rec->ind.set_title) return fail("tray tooltip: not supported by the tray library");
  auto r = rec->app.run_on_main_and_wait([&] { rec->ind.set_title(rec->indicator, text.c_str()); });
  if (!r) return fail("tray tooltip: " + r.error());
  return {};
}

Result<void> Tray::set_menu(Menu menu) {
  auto rec = rec_;
  auto r = rec->app.run_on_main_and_wait([&] {
    rec->ind.set_menu(rec->indicator, GTK_MENU(menu.gtk_menu()));
    rec->menu = menu;
  });
  if (!r) return fail("tray menu: " + r.error());
  return {};
}

}  // namespace vellamor::shell
