// Native menus (GtkMenu) whose items carry string ids; activation goes to the application's menu
// handler.
#include "platform/shell_menu.h"

#include "platform/shell_internal.h"

namespace vellamor::shell {

// The record behind a Menu handle. It owns one reference to the widget, taken in create(), and
// gives it back on the main thread, whichever thread drops the last handle. The widget is null
// when create() failed before making one.
struct Menu::Rec {
  App app;
  GtkWidget* menu = nullptr;
  ~Rec() {
    // Copied out because a posted closure runs after this record is gone, so it must not read the
    // member.
    GtkWidget* m = menu;
    if (!m) return;
    if (app.on_main_thread()) g_object_unref(m);
    else app.post_to_main([m] { g_object_unref(m); });
  }
};

// The record behind a MenuItem handle, with the same ownership as Menu::Rec. It may die while its
// widget still sits in a menu; items() then builds another.
struct MenuItem::Rec {
  App app;
  GtkWidget* widget = nullptr;
  std::string id;
  MenuItem::Kind kind = MenuItem::Kind::Item;
  // Stays 0 for submenu entries and separators, which report no activation.
  gulong handler = 0;
  std::optional<Menu> sub;
  ~Rec() {
    GtkWidget* w = widget;
    if (!w) return;
    if (app.on_main_thread()) g_object_unref(w);
    else app.post_to_main([w] { g_object_unref(w); });
  }
};

namespace {

// Owned by the signal connection. The weak pointer keeps a widget that outlives the application
// from holding it in memory.
struct ActivateData {
  std::weak_ptr<AppImpl> app;
  std::string id;
};

void free_activate(gpointer data, GClosure*) { delete static_cast<ActivateData*>(data); }

// GTK calls this on the main thread. Without an application or a menu handler the choice is
// dropped silently.
void on_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ActivateData*>(data);
  auto impl = d->app.lock();
  if (!impl || !impl->options.on_menu) return;
  App handle = impl->handle();
  impl->options.on_menu(handle, d->id);
}

void free_weak(gpointer data) { delete static_cast<std::weak_ptr<MenuItem::Rec>*>(data); }

// What a widget carries to make a handle again after every handle of it was dropped.
struct ItemInfo {
  std::string id;
  MenuItem::Kind kind;
  // Still valid for a new record, because the connection belongs to the widget and not to the
  // record that made it.
  gulong handler;
  // A strong handle, so the submenu's record lives as long as the entry's widget, even with no
  // MenuItem left.
  std::optional<Menu> sub;
};
void free_info(gpointer data) { delete static_cast<ItemInfo*>(data); }

// Every widget points back at its record, so that items() can hand out handles again.
void link_record(GtkWidget* w, const std::shared_ptr<MenuItem::Rec>& rec) {
  // The pointer is weak because the record owns a reference to the widget: a strong one would be a
  // cycle that never frees either. Setting the key again frees the previous pointer through
  // free_weak.
  g_object_set_data_full(G_OBJECT(w), "vellamor-item", new std::weak_ptr<MenuItem::Rec>(rec), free_weak);
}

}  // namespace

namespace {

// Builds the widget, its signal and its attached data in one main-thread closure. Capturing by
// reference works because the caller waits for that closure to finish.
Result<MenuItem> make_item(App app, MenuItem::Kind kind, std::string id, std::string text, bool enabled, bool checked,
                           std::optional<Menu> sub) {
  auto rec = std::make_shared<MenuItem::Rec>();
  rec->app = app;
  rec->id = std::move(id);
  rec->kind = kind;
  rec->sub = sub;
  auto impl = MenuAccess::impl(app);
  auto r = app.run_on_main_and_wait([&] {
    GtkWidget* w = nullptr;
    switch (kind) {
      case MenuItem::Kind::Item: w = gtk_menu_item_new_with_label(text.c_str()); break;
      case MenuItem::Kind::Check:
        w = gtk_check_menu_item_new_with_label(text.c_str());
        // Set before the handler is connected, so the initial mark is not reported as a choice.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked);
        break;
      case MenuItem::Kind::Submenu:
        w = gtk_menu_item_new_with_label(text.c_str());
        // Only submenu_item() asks for this kind and it passes a menu each time, so sub is
        // dereferenced without a check.
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub->gtk_menu());
        break;
      case MenuItem::Kind::Separator: w = gtk_separator_menu_item_new(); break;
    }
    // A new widget's reference is floating; sinking it makes it the record's own, apart from the
    // one a menu takes on insertion.
    g_object_ref_sink(w);
    gtk_widget_set_sensitive(w, enabled);
    gtk_widget_show(w);
    if (kind == MenuItem::Kind::Item || kind == MenuItem::Kind::Check) {
      rec->handler = g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), new ActivateData{impl, rec->id},
                                           free_activate, GConnectFlags(0));
    }
    rec->widget = w;
    link_record(w, rec);
    // A second copy of the record's values, since the record can go while the widget stays in a
    // menu.
    g_object_set_data_full(G_OBJECT(w), "vellamor-item-info", new ItemInfo{rec->id, kind, rec->handler, sub}, free_info);
  });
  if (!r) return fail("menu item: " + r.error());
  return MenuItem(rec);
}

}  // namespace

const std::string& MenuItem::id() const { return rec_->id; }
MenuItem::Kind MenuItem::kind() const { return rec_->kind; }
std::optional<Menu> MenuItem::submenu() const { return rec_->sub; }

Result<void> MenuItem::set_text(std::string text) {
  // The copy keeps the record, and so the widget, alive until the call ends, even if this handle
  // is reassigned meanwhile.
  auto rec = rec_;
  auto r = rec->app.run_on_main_and_wait([&] {
    // A separator has no label: the call succeeds and changes nothing, and text() returns an empty
    // string for it.
    if (rec->kind != Kind::Separator) gtk_menu_item_set_label(GTK_MENU_ITEM(rec->widget), text.c_str());
  });
  if (!r) return fail("menu item text: " + r.error());
  return {};
}

Result<std::string> MenuItem::text() {
  auto rec = rec_;
  auto r = rec->app.run_on_main_and_wait([&]() -> std::string {
    if (rec->kind == Kind::Separator) return "";
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(rec->widget));
    return label ? label : "";
  });
  if (!r) return fail("menu item text: " + r.error());
  return *r;
}

Result<void> MenuItem::set_enabled(bool enabled) {
  auto rec = rec_;
  auto r = rec->app.run_on_main_and_wait([&] { gtk_widget_set_sensitive(rec->widget, enabled); });
  if (!r) return fail("menu item enabled: " + r.error());
  return {};
}

Result<void> MenuItem::set_checked(bool checked) {
  auto rec = rec_;
  // The kind is fixed at creation, so it can be tested here without a trip to the main thread.
  if (rec->kind != Kind::Check) return fail("menu item checked: not a check item");
  auto r = rec->app.run_on_main_and_wait([&] {
    // GTK activates a check item when its mark changes; that is no user choice.
    if (rec->handler) g_signal_handler_block(rec->widget, rec->handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(rec->widget), checked);
    // Blocks are counted, so each needs its unblock, or later clicks would not reach on_activate.
    if (rec->handler) g_signal_handler_unblock(rec->widget, rec->handler);
  });
  if (!r) return fail("menu item checked: " + r.error());
  return {};
}

Result<bool> MenuItem::checked() {
  auto rec = rec_;
  if (rec->kind != Kind::Check) return fail("menu item checked: not a check item");
  auto r = rec->app.run_on_main_and_wait(
      [&] { return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(rec->widget)) != FALSE; });
  if (!r) return fail("menu item checked: " + r.error());
  return *r;
}

Result<Menu> Menu::create(App app) {
  auto rec = std::make_shared<Rec>();
  rec->app = app;
  auto r = app.run_on_main_and_wait([&] {
    rec->menu = gtk_menu_new();
    g_object_ref_sink(rec->menu);
  });
  if (!r) return fail("menu: " + r.error());
  return Menu(rec);
}

// Adds no reference: the pointer is good only while a record of this menu lives.
GtkWidget* Menu::gtk_menu() const { return rec_->menu; }

Result<MenuItem> Menu::item(std::string id, std::string text, bool enabled) {
  return make_item(rec_->app, MenuItem::Kind::Item, std::move(id), std::move(text), enabled, false, std::nullopt);
}

Result<MenuItem> Menu::check_item(std::string id, std::string text, bool enabled, bool checked) {
  return make_item(rec_->app, MenuItem::Kind::Check, std::move(id), std::move(text), enabled, checked, std::nullopt);
}

Result<MenuItem> Menu::submenu_item(std::string text, Menu submenu, bool enabled, std::string id) {
  return make_item(rec_->app, MenuItem::Kind::Submenu, std::move(id), std::move(text), enabled, false, submenu);
}

Result<MenuItem> Menu::separator() {
  return make_item(rec_->app, MenuItem::Kind::Separator, "", "", true, false, std::nullopt);
}

Result<void> Menu::append(const MenuItem& item) {
  auto rec = rec_;
  auto r = rec->app.run_on_main_and_wait([&]() -> Result<void> {
    GtkWidget* w = item.rec()->widget;
    // A widget has one parent at a time, so an item must be removed from its menu before it can
    // join another.
    if (gtk_widget_get_parent(w)) return fail("menu append: the item is already in a menu");
    gtk_menu_shell_append(GTK_MENU_SHELL(rec->menu), w);
    return {};
  });
  // Two layers of failure: r fails when the closure could not run, while *r carries the closure's
  // own result.
  if (!r) return fail("menu append: " + r.error());
  return *r;
}

Result<void> Menu::insert(const MenuItem& item, std::size_t position) {
  auto rec = rec_;
  auto r = rec->app.run_on_main_and_wait([&]() -> Result<void> {
    GtkWidget* w = item.rec()->widget;
    if (gtk_widget_get_parent(w)) return fail("menu insert: the item is already in a menu");
    // Positions count from 0: with three entries, 0 puts the item first and 3 puts it last.
    gtk_menu_shell_insert(GTK_MENU_SHELL(rec->menu), w, static_cast<gint>(position));
    return {};
  });
  if (!r) return fail("menu insert: " + r.error());
  return *r;
}

Result<void> Menu::remove(const MenuItem& item) {
  auto rec = rec_;
  auto r = rec->app.run_on_main_and_wait([&]() -> Result<void> {
    GtkWidget* w = item.rec()->widget;
    // Compared with this menu, so an item in another menu is refused as well as one in none.
    if (gtk_widget_get_parent(w) != rec->menu) return fail("menu remove: the item is not in this menu");
    gtk_container_remove(GTK_CONTAINER(rec->menu), w);  // our own reference keeps it alive
    return {};
  });
  if (!r) return fail("menu remove: " + r.error());
  return *r;
}

Result<std::vector<MenuItem>> Menu::items() {
  auto rec = rec_;
  // Items are found again through the record that each widget carries.
  auto r = rec->app.run_on_main_and_wait([&] {
    std::vector<MenuItem> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(rec->menu));
    for (GList* l = children; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      auto* weak = static_cast<std::weak_ptr<MenuItem::Rec>*>(g_object_get_data(G_OBJECT(w), "vellamor-item"));
      if (!weak) continue;
      // While a handle is alive its record is reused, so both handles share the same state.
      auto item = weak->lock();
      if (!item) {
        // Every handle of this entry was dropped: make a new one from what the widget carries.
        auto* old = static_cast<ItemInfo*>(g_object_get_data(G_OBJECT(w), "vellamor-item-info"));
        if (!old) continue;
        item = std::make_shared<MenuItem::Rec>();
        item->app = rec->app;
        // The new record needs a reference of its own, which its destructor gives back.
        item->widget = GTK_WIDGET(g_object_ref(w));
        item->id = old->id;
        item->kind = old->kind;
        // The first connection is still in place; connecting again would report each choice twice.
        item->handler = old->handler;
        item->sub = old->sub;
        // Lets the next items() call find this record instead of making another.
        link_record(w, item);
      }
      out.emplace_back(item);
    }
    // Frees only the list's nodes; the widgets belong to the menu.
    g_list_free(children);
    return out;
  });
  if (!r) return fail("menu items: " + r.error());
  return std::move(*r);
}

Result<void> Menu::popup_at_pointer(Window window) {
  auto rec = rec_;
  auto r = rec->app.run_on_main_and_wait([&]() -> Result<void> {
    GtkWindow* parent = TRY(window.gtk_window());
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(parent));
    // The GdkWindow exists only once the widget is realized.
    if (!gdk) return fail("the window is not shown");
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("no pointer");
    double x = 0, y = 0;
    // Relative to gdk, the same window the event names below, so the coordinates match.
    gdk_window_get_device_position_double(gdk, pointer, &x, &y, nullptr);
    // The pop-up is asked for by a command, not by a click: GTK still wants the pointer event it
    // places the menu at and grabs the pointer with, so the command supplies one.
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    // The event owns this reference, and gdk_event_free() drops it.
    event->button.window = GDK_WINDOW(g_object_ref(gdk));
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    gdk_event_set_device(event, pointer);
    gtk_menu_popup_at_pointer(GTK_MENU(rec->menu), event);
    gdk_event_free(event);
    // The pop-up call returns nothing, so visibility is how a failure, such as a refused grab,
    // shows.
    if (!gtk_widget_get_visible(rec->menu)) return fail("the menu was not shown");
    return {};
  });
  if (!r) return fail("menu popup: " + r.error());
  // The closure's messages carry no prefix here, unlike those in append(), so it is added now.
  if (!*r) return fail("menu popup: " + r->error());
  return {};
}

}  // namespace vellamor::shell
