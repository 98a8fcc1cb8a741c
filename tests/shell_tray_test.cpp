// The tray icon registers with a StatusNotifierWatcher on the private bus; its menu is read and
// clicked over dbusmenu, from another process, as a desktop's tray host would.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "platform/shell_menu.h"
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

int main(int argc, char** argv) {
  return shelltest::run_tests(argc, argv,
                              {.app_id = "app.vellamor.TrayTest", .on_menu = [](App&, const std::string& id) {
                                 mailbox().put({"(menu)", json::Sorted{{"id", id}}});
                               }});
}
