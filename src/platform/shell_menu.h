#pragma once
// Native menus with string ids, and the tray icon (libayatana-appindicator3, loaded at run time)
// that shows one of them. Every activated item reaches the application's one menu handler with
// its id. Handles may be used from any thread; the work runs on the main thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

typedef struct _GtkWidget GtkWidget;

namespace vellamor::shell {

class Menu;

// One menu entry (item, check item, submenu entry or separator). Copies share the entry.
class MenuItem {
 public:
  enum class Kind { Item, Check, Submenu, Separator };
  const std::string& id() const;  // "" for separators and submenus without an id
  Kind kind() const;
  Result<void> set_text(std::string text);
  Result<std::string> text();
  Result<void> set_enabled(bool enabled);
  // Changes the mark without delivering a menu event.
  Result<void> set_checked(bool checked);
  Result<bool> checked();
  // The submenu of a submenu entry.
  std::optional<Menu> submenu() const;

  struct Rec;
  explicit MenuItem(std::shared_ptr<Rec> rec) : rec_(std::move(rec)) {}
  const std::shared_ptr<Rec>& rec() const { return rec_; }

 private:
  std::shared_ptr<Rec> rec_;
};

class Menu {
 public:
  Menu() = default;
  static Result<Menu> create(App app);

  // Items are created detached and placed with append/insert, so an item can leave the menu
  // and come back later.
  Result<MenuItem> item(std::string id, std::string text, bool enabled = true);
  Result<MenuItem> check_item(std::string id, std::string text, bool enabled, bool checked);
  Result<MenuItem> submenu_item(std::string text, Menu submenu, bool enabled = true, std::string id = "");
  Result<MenuItem> separator();

  Result<void> append(const MenuItem& item);
  Result<void> insert(const MenuItem& item, std::size_t position);
  Result<void> remove(const MenuItem& item);
  // The entries in menu order.
  Result<std::vector<MenuItem>> items();

  // Pops the menu up over the window at the pointer's position; returns once it is shown.
  // Activated items reach the menu handler as usual.
  Result<void> popup_at_pointer(Window window);

  // The GtkMenu; only for use on the main thread.
  GtkWidget* gtk_menu() const;

  struct Rec;
  explicit Menu(std::shared_ptr<Rec> rec) : rec_(std::move(rec)) {}
  const std::shared_ptr<Rec>& rec() const { return rec_; }

 private:
  std::shared_ptr<Rec> rec_;
};

struct TrayOptions {
  std::string id;              // the indicator's id
  std::string icon_name;       // a theme icon name: the icon without a PNG, or when it cannot be written
  std::string icon_png;        // the bytes of a PNG icon (written under the runtime directory)
  std::string tooltip;         // shown as the indicator's title
  Menu menu;
  bool menu_on_left_click = true;  // AppIndicator opens the menu on any click
  // How long the tray library gets to register with a StatusNotifierWatcher that appeared before the
  // tray registers the item itself; each further try waits twice as long.
  std::chrono::milliseconds register_grace{3000};
};

class Tray {
 public:
  // Loads libayatana-appindicator3 (else libappindicator3) and shows the icon with its menu, and
  // registers the item with every StatusNotifierWatcher that appears, should the library not.
  // The PNG goes to the runtime directory, else to the cache directory; when it can be written
  // to neither (a full file system, a file size limit) the tray still shows, with the icon by its
  // name (the theme's icon_name, else a generic one), and icon_note() says why.
  static Result<Tray> build(App app, TrayOptions options);
  // Empty when the icon is shown as asked; otherwise why the PNG could not be written where it
  // belongs and what is shown instead.
  const std::string& icon_note() const;
  Result<void> set_tooltip(std::string text);
  Result<void> set_menu(Menu menu);

  struct Rec;
  explicit Tray(std::shared_ptr<Rec> rec) : rec_(std::move(rec)) {}

 private:
  std::shared_ptr<Rec> rec_;
};

}  // namespace vellamor::shell
