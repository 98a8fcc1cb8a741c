// The tray icon registers with a StatusNotifierWatcher on the private bus; its menu is read and
// clicked over dbusmenu, from another process, as a desktop's tray host would.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/files.h"
#include "platform/shell_menu.h"
#include "scoped_env.h"
#include "shell_fixture.h"

using namespace vellamor;
using namespace vellamor::shell;
using namespace shelltest;

namespace {

std::string world() { return std::getenv("VELLAMOR_WORLD") ? std::getenv("VELLAMOR_WORLD") : "/tmp"; }
std::string script() { return std::string(std::getenv("VELLAMOR_SOURCE_DIR")) + "/tests/fakes/sni_watcher.py"; }

std::string png_icon() {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pb, 0x1b63d8ff);
  gchar* buf = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &size, "png", nullptr, nullptr);
  std::string out(buf, size);
  g_free(buf);
  g_object_unref(pb);
  return out;
}

json::Sorted menu_json(const std::string& name, const std::string& path) {
  auto parsed = json::parse(sh("python3 '" + script() + "' menu " + name + " " + path));
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  return parsed ? *parsed : json::Sorted();
}

// Labels of the root menu's children, "---" for separators.
std::vector<std::string> labels(const json::Sorted& menu) {
  std::vector<std::string> out;
  for (const auto& c : menu["menu"]["children"])
    out.push_back(c.value("type", "") == "separator" ? "---" : c.value("label", ""));
  return out;
}

const json::Sorted* child(const json::Sorted& node, const std::string& label) {
  for (const auto& c : node["children"])
    if (c.value("label", "") == label) return &c;
  return nullptr;
}

bool menu_event(const std::string& id) {
  return mailbox()
      .take([&](const Report& r) { return r.window == "(menu)" && r.args.value("id", "") == id; },
            std::chrono::seconds(20))
      .has_value();
}

// The object path the indicator library exports an item under: its id with every byte outside
// [A-Za-z0-9_] made '_'.
std::string item_path(const std::string& id) {
  std::string clean = id;
  for (char& c : clean)
    if (!g_ascii_isalnum(c) && c != '_') c = '_';
  return "/org/ayatana/NotificationItem/" + clean;
}

// One run of the fake StatusNotifierWatcher; each run records its registrations in a file of its own.
// `refusals`: how many registrations, the first ones, it answers with an error.
class WatcherRun {
 public:
  explicit WatcherRun(std::string state, int refusals = 0) : state_(std::move(state)) {
    pid_ = sh("python3 '" + script() + "' watch '" + state_ + "' " + std::to_string(refusals) +
              " >/dev/null 2>&1 & echo $!");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(state_ + ".ready"); })) << "watcher did not start";
  }
  ~WatcherRun() { stop(); }
  // Ends the watcher and waits until it is gone, so that its bus name is free again.
  void stop() {
    if (pid_.empty()) return;
    sh("kill " + pid_);
    EXPECT_TRUE(eventually([&] { return sh("kill -0 " + pid_ + " 2>/dev/null && echo alive") != "alive"; }));
    pid_.clear();
  }
  // Whether an item at that object path registered with this run.
  bool has(const std::string& path) const {
    std::ifstream in(state_);
    std::string line;
    while (std::getline(in, line))
      if (line.ends_with(" " + path)) return true;
    return false;
  }
  // When this run refused the registrations of that object path, in seconds, oldest first.
  std::vector<double> refused(const std::string& path) const {
    std::ifstream in(state_ + ".refused");
    std::vector<double> out;
    std::string line;
    while (std::getline(in, line))
      if (line.ends_with(" " + path)) out.push_back(std::stod(line));
    return out;
  }

 private:
  std::string state_;
  std::string pid_;
};

// Keeps every thread of GLib's shared task pool busy. Asynchronous GIO work queued meanwhile (a bus
// connection's asynchronous set-up among it) waits until the pool grows, by one thread about every
// tenth of a second: a desktop at login, where many programs start at once, is like this.
class BusyTaskPool {
 public:
  explicit BusyTaskPool(int threads) {
    for (int i = 0; i < threads; ++i) {
      GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
      g_task_set_task_data(task, this, nullptr);
      g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
        static_cast<BusyTaskPool*>(data)->hold();
        g_task_return_boolean(t, TRUE);
      });
      g_object_unref(task);
    }
    std::unique_lock l(m_);
    full_ = cv_.wait_for(l, std::chrono::seconds(20), [&] { return running_ == threads; });
  }
  ~BusyTaskPool() {
    release();
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return running_ == 0; });
  }
  bool full() const { return full_; }
  void release() {
    std::lock_guard g(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void hold() {
    std::unique_lock l(m_);
    ++running_;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    --running_;
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  int running_ = 0;
  bool released_ = false;
  bool full_ = false;
};

// A one-entry menu for trays that only have to register.
Menu small_menu() {
  auto menu = Menu::create(app()).value();
  EXPECT_TRUE(menu.append(menu.item("quit", "Quit Vellamor").value()));
  return menu;
}

}  // namespace

TEST(ShellTray, RegistersWithTheWatcherAndServesItsMenuOverDbusmenu) {
  std::string state = world() + "/sni-items";
  std::string pid = sh("python3 '" + script() + "' watch '" + state + "' >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(state + ".ready"); })) << "watcher did not start";

  auto menu = Menu::create(app()).value();
  auto langs = Menu::create(app()).value();
  auto hint = menu.item("hint", "Hold Ctrl+Alt+Space to talk", false).value();
  auto slot0 = langs.check_item("lang-slot:0", "As spoken", true, true).value();
  auto slot1 = langs.check_item("lang-slot:1", "English", true, false).value();
  ASSERT_TRUE(langs.append(slot0));
  ASSERT_TRUE(langs.append(slot1));
  auto quota = menu.item("quota", "Credits  …", false).value();
  auto settings = menu.item("settings", "Settings…").value();
  auto signin = menu.item("signin", "Switch account").value();
  auto signout = menu.item("signout", "Sign out").value();
  auto quit = menu.item("quit", "Quit Vellamor").value();
  for (auto item : {hint, menu.separator().value(), menu.submenu_item("Output language", langs).value(), quota,
                    menu.separator().value(), settings, signin, signout, quit})
    ASSERT_TRUE(menu.append(item));

  auto tray = Tray::build(app(), {.id = "vellamor-test", .icon_png = png_icon(), .tooltip = "Vellamor", .menu = menu});
  ASSERT_TRUE(tray) << tray.error();

  std::string line;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(state);
    return static_cast<bool>(std::getline(in, line));
  })) << "the tray never registered";
  std::string name = line.substr(0, line.find(' ')), path = line.substr(line.find(' ') + 1);

  json::Sorted m = menu_json(name, path);
  EXPECT_EQ(m["item"]["Id"], "vellamor-test");
  EXPECT_EQ(m["item"]["Title"], "Vellamor");
  EXPECT_EQ(m["item"]["Status"], "Active");
  std::string icon_dir = m["item"].value("IconThemePath", "");
  EXPECT_TRUE(std::filesystem::exists(icon_dir + "/" + m["item"].value("IconName", "") + ".png")) << m.dump();
  EXPECT_EQ(labels(m), (std::vector<std::string>{"Hold Ctrl+Alt+Space to talk", "---", "Output language", "Credits  …",
                                                 "---", "Settings…", "Switch account", "Sign out", "Quit Vellamor"}));
  const auto& root = m["menu"];
  EXPECT_EQ(child(root, "Hold Ctrl+Alt+Space to talk")->value("enabled", true), false);
  EXPECT_EQ(child(root, "Credits  …")->value("enabled", true), false);
  const auto* sub = child(root, "Output language");
  ASSERT_TRUE(sub);
  ASSERT_EQ((*sub)["children"].size(), 2u);
  EXPECT_EQ((*sub)["children"][0].value("toggle-type", ""), "checkmark");
  EXPECT_EQ((*sub)["children"][0].value("toggle-state", -1), 1);
  EXPECT_EQ((*sub)["children"][1].value("toggle-state", -1), 0);

  // Clicks arrive at the one menu handler with the item's id.
  EXPECT_EQ(sh("python3 '" + script() + "' click " + name + " " + path + " 'Settings…'"), "clicked");
  EXPECT_TRUE(menu_event("settings"));
  EXPECT_EQ(sh("python3 '" + script() + "' click " + name + " " + path + " English"), "clicked");
  EXPECT_TRUE(menu_event("lang-slot:1"));

  // Changes made by the program show in the exported menu; a mark set by the program is no event.
  ASSERT_TRUE(quota.set_text("Credits  5 / 10"));
  ASSERT_TRUE(slot1.set_checked(false));
  ASSERT_TRUE(slot0.set_checked(true));
  ASSERT_TRUE(menu.remove(signout));
  EXPECT_TRUE(eventually([&] {
    auto now = labels(menu_json(name, path));
    return std::find(now.begin(), now.end(), "Sign out") == now.end() &&
           std::find(now.begin(), now.end(), "Credits  5 / 10") != now.end();
  }));
  auto items = menu.items().value();
  EXPECT_EQ(items.size(), 8u);
  std::size_t at = 0;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].id() == "signin") at = i;
  ASSERT_TRUE(menu.insert(signout, at + 1));
  EXPECT_TRUE(eventually([&] {
    auto now = labels(menu_json(name, path));
    return now.size() == 9 && now[7] == "Sign out";
  }));
  m = menu_json(name, path);
  sub = child(m["menu"], "Output language");
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)["children"][0].value("toggle-state", -1), 1);
  EXPECT_EQ((*sub)["children"][1].value("toggle-state", -1), 0);
  EXPECT_EQ(slot1.checked().value_or(true), false);
  EXPECT_FALSE(mailbox().take([](const Report& r) { return r.window == "(menu)"; }, std::chrono::milliseconds(800)));

  // The re-inserted entry still reaches the handler.
  EXPECT_EQ(sh("python3 '" + script() + "' click " + name + " " + path + " 'Sign out'"), "clicked");
  EXPECT_TRUE(menu_event("signout"));

  sh("kill " + pid);
}

// The indicator library looks the session bus up and watches the watcher's name at the same time, both
// through GLib's task pool. When the pool is busy the name can be reported before the library has its
// connection; it then never registers on its own, while the item is exported and answers.
TEST(ShellTray, RegistersAtEveryBuildWhileGlibsTaskPoolIsBusy) {
  WatcherRun watcher(world() + "/sni-busy");
  constexpr int kBuilds = 50;
  for (int n = 0; n < kBuilds; ++n) {
    const std::string id = "vellamor-busy-" + std::to_string(n);
    std::optional<Tray> tray;
    {
      // GLib's pool has 10 threads until it finds them all busy.
      BusyTaskPool busy(10);
      ASSERT_TRUE(busy.full()) << "the task pool did not run 10 tasks at once";
      auto built = Tray::build(app(), {.id = id, .icon_name = "application-x-executable", .tooltip = "Vellamor",
                                       .menu = small_menu(), .register_grace = std::chrono::milliseconds(200)});
      ASSERT_TRUE(built) << built.error();
      tray = *built;
      // Long enough for the pool to grow twice: the name watch's lookup and then the library's own.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(eventually([&] { return watcher.has(item_path(id)); })) << "build " << n << " never registered";
  }
}

// The watcher may start after the program (a panel that comes up late) and may restart (a panel
// that crashed): each new watcher gets the item.
TEST(ShellTray, RegistersWithAWatcherThatStartsLateAndAgainAfterItRestarts) {
  const std::string id = "vellamor-late";
  auto tray = Tray::build(app(), {.id = id, .icon_name = "application-x-executable", .tooltip = "Vellamor",
                                  .menu = small_menu(), .register_grace = std::chrono::milliseconds(200)});
  ASSERT_TRUE(tray) << tray.error();
  for (int run = 0; run < 3; ++run) {
    WatcherRun watcher(world() + "/sni-late-" + std::to_string(run));
    EXPECT_TRUE(eventually([&] { return watcher.has(item_path(id)); })) << "watcher run " << run << " got no item";
  }
}

// A watcher may answer a registration with an error (a panel still setting itself up): the item asks
// again, waiting twice as long each time, until it is registered; whoever's call the watcher refused,
// the library's own (always the first, unless the library has no connection yet) or the tray's.
TEST(ShellTray, ARefusedRegistrationIsAskedAgainUntilTheItemIsRegistered) {
  constexpr double kGrace = 0.2;
  for (int refusals : {1, 2, 4}) {
    SCOPED_TRACE(refusals);
    const std::string id = "vellamor-refused-" + std::to_string(refusals);
    WatcherRun watcher(world() + "/sni-refused-" + std::to_string(refusals), refusals);
    auto tray = Tray::build(app(), {.id = id, .icon_name = "application-x-executable", .tooltip = "Vellamor",
                                    .menu = small_menu(),
                                    .register_grace = std::chrono::milliseconds(int(kGrace * 1000))});
    ASSERT_TRUE(tray) << tray.error();
    // The fourth refusal is asked again 1.6 s after it, far within the bound.
    EXPECT_TRUE(eventually([&] { return watcher.has(item_path(id)); }, std::chrono::seconds(30)))
        << "the item was not registered after " << watcher.refused(item_path(id)).size() << " refusal(s)";
    auto times = watcher.refused(item_path(id));
    ASSERT_EQ(times.size(), std::size_t(refusals));
    // The last two refusals were both the tray's, the later one at least 2^(n-2) graces after the
    // other (a lower bound: a busy machine only waits longer).
    if (refusals >= 3) {
      EXPECT_GE(times[refusals - 1] - times[refusals - 2], kGrace * (1 << (refusals - 2)) - 0.01)
          << "asked again without waiting longer";
    }
  }
}

// The icon's picture goes to the runtime directory, else to the cache directory. When neither
// takes it the tray still shows, with the icon by the name it was given when the theme has that
// name, else by a generic one; and the tray says why. Here a folder in the picture's place stops
// each write (the start's own test fills a file system for real).
TEST(ShellTray, AnIconThatCannotBeWrittenIsTakenFromElsewhereOrByName) {
  namespace fs = std::filesystem;
  WatcherRun watcher(world() + "/sni-icon");
  const std::string app_id = "app.vellamor.TrayTest";
  const fs::path runtime = fs::path(g_get_user_runtime_dir()) / (app_id + "-tray");
  const fs::path cache = fs::path(g_get_user_cache_dir()) / (app_id + "-tray");
  ASSERT_NE(runtime, cache);
  // A name that this desktop's icon theme has.
  std::string themed;
  ASSERT_TRUE(app().run_on_main_and_wait([&] {
    GList* names = gtk_icon_theme_list_icons(gtk_icon_theme_get_default(), nullptr);
    for (GList* n = names; n; n = n->next)
      if (themed.empty() && std::string_view(static_cast<const char*>(n->data)) != "application-x-executable")
        themed = static_cast<const char*>(n->data);
    g_list_free_full(names, g_free);
  }));
  ASSERT_FALSE(themed.empty()) << "no icon theme here";

  struct Case {
    std::string name;
    bool runtime_blocked, cache_blocked;
    std::string icon_name;       // asked for
    std::string shown;           // IconName as the watcher sees it; the id for the picture
    fs::path theme;              // IconThemePath; empty when shown by name
  };
  const Case cases[] = {
      {"the runtime directory takes it", false, false, themed, "", runtime},
      {"the cache directory takes it", true, false, themed, "", cache},
      {"by the name given", true, true, themed, themed, {}},
      {"by a generic name", true, true, "vellamor-no-such-icon", "application-x-executable", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "vellamor-icon-" + std::to_string(++n);
    const fs::path in_runtime = runtime / (id + ".png"), in_cache = cache / (id + ".png");
    if (c.runtime_blocked) fs::create_directories(in_runtime / "in-the-way");
    if (c.cache_blocked) fs::create_directories(in_cache / "in-the-way");
    auto tray = Tray::build(app(), {.id = id, .icon_name = c.icon_name, .icon_png = png_icon(), .tooltip = "Vellamor",
                                    .menu = small_menu(), .register_grace = std::chrono::milliseconds(200)});
    ASSERT_TRUE(tray) << tray.error();
    ASSERT_TRUE(eventually([&] { return watcher.has(item_path(id)); })) << "the tray never registered";
    std::string line;
    {
      std::ifstream in(world() + "/sni-icon");
      while (std::getline(in, line) && !line.ends_with(" " + item_path(id))) {
      }
    }
    json::Sorted m = menu_json(line.substr(0, line.find(' ')), item_path(id));
    auto text = [&](const char* key) { return m["item"][key].is_string() ? m["item"][key].get<std::string>() : ""; };
    EXPECT_EQ(text("IconName"), c.shown.empty() ? id : c.shown);
    EXPECT_EQ(text("IconThemePath"), c.theme.string());
    if (!c.theme.empty()) {
      EXPECT_EQ(test::read_bytes(c.theme / (id + ".png")), png_icon());
    }

    const std::string why = "cannot write " + in_runtime.string() + ": " + files::errno_text(EISDIR);
    std::string note;
    if (c.runtime_blocked && !c.cache_blocked) note = why + "; the icon is taken from " + in_cache.string();
    if (c.cache_blocked)
      note = why + "; cannot write " + in_cache.string() + ": " + files::errno_text(EISDIR) +
             "; the icon is shown by its name " + c.shown;
    EXPECT_EQ(tray->icon_note(), note);
    // Nothing half-made stays beside the pictures.
    for (const auto& folder : {runtime, cache}) {
      std::error_code none;  // a folder never needed is never made
      for (const auto& e : fs::directory_iterator(folder, none))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
  }
  fs::remove_all(runtime);
  fs::remove_all(cache);
}

int main(int argc, char** argv) {
  return shelltest::run_tests(argc, argv,
                              {.app_id = "app.vellamor.TrayTest", .on_menu = [](App&, const std::string& id) {
                                 mailbox().put({"(menu)", json::Sorted{{"id", id}}});
                               }});
}
