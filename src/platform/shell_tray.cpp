// The tray icon: an AppIndicator (StatusNotifierItem with its menu over dbusmenu), the library
// loaded at run time so that the program starts on desktops without it installed.
#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/files.h"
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

// The PNG goes where the indicator host can read it by path, a folder of the application's in
// `base`. An earlier start's file with the same bytes is taken as it is; otherwise it is replaced
// whole, so that a write that fails midway (a full file system) leaves no cut picture behind.
Result<std::filesystem::path> place_icon(const std::filesystem::path& base, const std::string& app_id,
                                         const std::string& id, const std::string& png) {
  const std::filesystem::path dir = base / (app_id + "-tray");
  const std::filesystem::path file = dir / (id + ".png");
  std::string current;
  if (files::read_file(file, current, png.size()) == files::ReadOutcome::Ok && current == png) return file;
  if (auto made = files::create_private_directories(dir); !made)
    return fail("cannot create " + dir.string() + ": " + made.error());
  if (auto written = files::write_shared_file(file, png); !written)
    return fail("cannot write " + file.string() + ": " + written.error());
  return file;
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kCallTimeoutMs = 5000;
constexpr int kRegisterTries = 8;
constexpr std::chrono::milliseconds kLongestRegisterWait{30000};

// The object path the library exports the item under, which is also what it registers: its id with
// every byte outside [A-Za-z0-9_] made '_'.
std::string item_path(const std::string& id) {
  std::string clean = id;
  for (char& c : clean)
    if (!g_ascii_isalnum(c) && c != '_') c = '_';
  return "/org/ayatana/NotificationItem/" + clean;
}

}  // namespace

// The library watches the StatusNotifierWatcher's name and looks the session bus up at the same time,
// both through GLib's task pool. When that pool is busy (a desktop at login) the name can be reported
// before the library has its connection: it then asks for a proxy without one, never registers, and
// is not told about that name again until the watcher restarts, while the item itself is exported and
// answers. A watcher that answers the library's registration with an error (a panel still setting
// itself up) is not asked again either, while the library counts itself connected all the same. So
// the tray watches the name too, on the application's connection, and registers the item itself when
// the watcher does not list it after the grace.
struct Tray::Rec {
  App app;
  Indicator ind;
  GObject* indicator = nullptr;
  Menu menu;
  // Main thread only.
  GDBusConnection* bus = nullptr;
  guint watch = 0;
  std::string path;
  std::chrono::milliseconds grace{3000};
  std::string icon_note;  // set before the item is made, never changed after
  unsigned generation = 0;  // bumped whenever the watcher comes or goes: older timers and replies drop
  int tries = 0;

  ~Rec() {
    GObject* i = indicator;
    GDBusConnection* b = bus;
    guint w = watch;
    auto end = [i, b, w] {
      if (w) g_bus_unwatch_name(w);
      if (i) g_object_unref(i);
      if (b) g_object_unref(b);
    };
    if (app.on_main_thread()) end();
    else if (i || b || w) app.post_to_main(end);
  }
};

namespace {

using RecRef = std::weak_ptr<Tray::Rec>;

// A timer or a call of one watcher generation: stale once the watcher came or went since.
struct Ticket {
  RecRef rec;
  unsigned generation;
  std::shared_ptr<Tray::Rec> live() const {
    auto r = rec.lock();
    return r && r->generation == generation ? r : nullptr;
  }
};

// Only for a watcher whose list of items cannot be read: the library's "connected" means that it has
// a watcher, not that the watcher took the item.
bool library_registered(const Tray::Rec& rec) {
  if (!rec.indicator || !g_object_class_find_property(G_OBJECT_GET_CLASS(rec.indicator), "connected")) return false;
  gboolean connected = FALSE;
  g_object_get(rec.indicator, "connected", &connected, nullptr);
  return connected;
}

void check_registration(const std::shared_ptr<Tray::Rec>& rec);

void arm_check(const std::shared_ptr<Tray::Rec>& rec, std::chrono::milliseconds wait) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(wait.count()),
      [](gpointer data) -> gboolean {
        if (auto rec = static_cast<Ticket*>(data)->live()) check_registration(rec);
        return G_SOURCE_REMOVE;
      },
      new Ticket{rec, rec->generation}, [](gpointer data) { delete static_cast<Ticket*>(data); });
}

// A watcher that does not answer, or an item the library has not exported yet, is tried again later.
void try_again(const std::shared_ptr<Tray::Rec>& rec) {
  if (++rec->tries >= kRegisterTries) return;
  arm_check(rec, std::min(rec->grace * (1 << rec->tries), kLongestRegisterWait));
}

void call(const std::shared_ptr<Tray::Rec>& rec, const char* dest, const char* path, const char* iface,
          const char* method, GVariant* args, GAsyncReadyCallback done) {
  g_dbus_connection_call(rec->bus, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         kCallTimeoutMs, nullptr, done, new Ticket{rec, rec->generation});
}

// Takes the ticket; the live record when the call succeeded and the watcher is still the same.
// `kept`, when given, receives the reply (the caller's to unref; null after a failure).
std::shared_ptr<Tray::Rec> finish(GObject* source, GAsyncResult* result, gpointer data, bool& ok,
                                  GVariant** kept = nullptr) {
  std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  ok = reply != nullptr;
  if (kept) *kept = reply;
  else if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  return ticket->live();
}

// Whether a reply to Get RegisteredStatusNotifierItems names the item: watchers keep an item that
// registered by object path as its bus name followed by that path, or, in some, as the bus name alone.
// Null when the reply is no list of texts.
std::optional<bool> listed(GVariant* reply, const std::string& unique_name, const std::string& path) {
  if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<bool> found;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
    found = false;
    const std::string full = unique_name + path;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const gchar* entry = nullptr;
    while (!*found && g_variant_iter_next(&iter, "&s", &entry)) found = full == entry || unique_name == entry;
  }
  g_variant_unref(value);
  return found;
}

void register_item(const std::shared_ptr<Tray::Rec>& rec);

// The watcher's own list tells whether the item is registered, whoever registered it.
void check_registration(const std::shared_ptr<Tray::Rec>& rec) {
  call(rec, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
       g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"),
       [](GObject* source, GAsyncResult* result, gpointer data) {
         bool ok = false;
         GVariant* reply = nullptr;
         auto rec = finish(source, result, data, ok, &reply);
         std::optional<bool> registered;
         if (rec) registered = listed(reply, g_dbus_connection_get_unique_name(rec->bus), rec->path);
         if (reply) g_variant_unref(reply);
         if (!rec || (registered ? *registered : library_registered(*rec))) return;
         register_item(rec);
       });
}

void register_item(const std::shared_ptr<Tray::Rec>& rec) {
  // Registering an item that is not exported yet would show the host an empty entry: ask it first.
  call(rec, g_dbus_connection_get_unique_name(rec->bus), rec->path.c_str(), "org.freedesktop.DBus.Properties",
       "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"),
       [](GObject* source, GAsyncResult* result, gpointer data) {
         bool ok = false;
         auto rec = finish(source, result, data, ok);
         if (!rec) return;
         if (!ok) return try_again(rec);
         call(rec, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
              g_variant_new("(s)", rec->path.c_str()), [](GObject* source, GAsyncResult* result, gpointer data) {
                bool ok = false;
                auto rec = finish(source, result, data, ok);
                if (rec && !ok) try_again(rec);
              });
       });
}

// Main thread. Without a session bus there is nothing to watch; the library is left to itself.
void watch_for_watchers(const std::shared_ptr<Tray::Rec>& rec) {
  if (!rec->bus) return;
  rec->watch = g_bus_watch_name_on_connection(
      rec->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto rec = static_cast<RecRef*>(data)->lock();
        if (!rec) return;
        ++rec->generation;
        rec->tries = 0;
        arm_check(rec, rec->grace);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        if (auto rec = static_cast<RecRef*>(data)->lock()) ++rec->generation;
      },
      new RecRef(rec), [](gpointer data) { delete static_cast<RecRef*>(data); });
}

}  // namespace

Result<Tray> Tray::build(App app, TrayOptions o) {
  if (o.id.empty()) return fail("build tray: no id");
  Indicator ind = TRY(load_indicator());
  std::string icon_name;
  std::string theme_path;
  std::string note;
  if (!o.icon_png.empty()) {
    // The runtime directory first: it is the user's alone and goes at logout. A full one (an
    // ordinary state of a machine) must not cost the program its start.
    std::vector<std::filesystem::path> bases = {g_get_user_runtime_dir()};
    if (std::filesystem::path cache = g_get_user_cache_dir(); cache != bases.front()) bases.push_back(cache);
    for (const auto& base : bases) {
      auto file = place_icon(base, MenuAccess::impl(app)->options.app_id, o.id, o.icon_png);
      if (file) {
        icon_name = file->stem().string();
        theme_path = file->parent_path().string();
        if (!note.empty()) note += "; the icon is taken from " + file->string();
        break;
      }
      note += (note.empty() ? "" : "; ") + file.error();
    }
  }
  // The PNG could be written nowhere: the icon by its name instead.
  const bool fell_back = !o.icon_png.empty() && theme_path.empty();
  if (theme_path.empty()) icon_name = o.icon_name;
  auto rec = std::make_shared<Rec>();
  rec->icon_note = std::move(note);
  rec->app = app;
  rec->ind = ind;
  rec->menu = o.menu;
  rec->path = item_path(o.id);
  rec->grace = std::max(o.register_grace, std::chrono::milliseconds(1));
  auto r = app.run_on_main_and_wait([&]() -> Result<void> {
    // The application's own connection: the library's lookup of the bus then finds it made.
    if (GDBusConnection* own = app.gtk_app() ? g_application_get_dbus_connection(G_APPLICATION(app.gtk_app())) : nullptr)
      rec->bus = G_DBUS_CONNECTION(g_object_ref(own));
    else if ((rec->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)))
      g_dbus_connection_set_exit_on_close(rec->bus, FALSE);
    if (fell_back) {
      // A name that no theme here knows would show as a blank space in the panel.
      GtkIconTheme* theme = gtk_icon_theme_get_default();
      if (!icon_name.empty() && !(theme && gtk_icon_theme_has_icon(theme, icon_name.c_str()))) icon_name.clear();
    }
    if (icon_name.empty()) icon_name = "application-x-executable";
    if (fell_back) rec->icon_note += "; the icon is shown by its name " + icon_name;
    GObject* indicator = theme_path.empty()
                             ? ind.new_indicator(o.id.c_str(), icon_name.c_str(), kCategoryApplicationStatus)
                             : ind.new_with_path(o.id.c_str(), icon_name.c_str(), kCategoryApplicationStatus,
                                                 theme_path.c_str());
    if (!indicator) return fail("build tray: the indicator was not created");
    if (ind.set_title && !o.tooltip.empty()) ind.set_title(indicator, o.tooltip.c_str());
    ind.set_menu(indicator, GTK_MENU(o.menu.gtk_menu()));
    ind.set_status(indicator, kStatusActive);
    rec->indicator = indicator;
    watch_for_watchers(rec);
    return {};
  });
  if (!r) return fail("build tray: " + r.error());
  if (!*r) return fail(r->error());
  return Tray(rec);
}

const std::string& Tray::icon_note() const { return rec_->icon_note; }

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
