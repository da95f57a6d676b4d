// The tray over Ayatana AppIndicator: it speaks StatusNotifier (with its menu
// exported over dbusmenu) and falls back to a status icon when no host runs. It
// takes icon names and a theme folder, not pixels, so each tray image is written
// as a PNG into a private folder under a name used once.
#include <libayatana-appindicator/app-indicator.h>
#include <png.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app_impl.hpp"
#include "kalo/shell/dispatch.hpp"
#include "kalo/shell/tray.hpp"
#include "kalo/support/os_error.hpp"
#include "kalo/support/quote.hpp"
#include "main_loop.hpp"
#include "../context/tray_files.hpp"
#include "tray_registration.hpp"

namespace kalo::shell {
namespace {

constexpr std::string_view kMainThreadText = "the tray is built on the main thread";

Status check_image(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return fail("the image's pixel data does not match its size " + std::to_string(image.width) + " x " +
                std::to_string(image.height));
  }
  return success();
}

GdkPixbuf* make_pixbuf(const Image& image) {
  auto* copy = new std::vector<std::uint8_t>(image.rgba);
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height),
      static_cast<int>(image.width * 4),
      [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, copy);
}

// ---- icon files -------------------------------------------------------------

std::mutex files_mutex;
std::string icon_folder;  // empty until the first icon is written
unsigned long icon_count = 0;

Result<std::string> ensure_icon_folder() {
  if (!icon_folder.empty()) return icon_folder;
  std::string base;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    struct stat info {};
    if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode)) base = runtime;
  }
  if (base.empty()) base = g_get_tmp_dir();
  auto folder = gtk::create_tray_folder(base);
  if (!folder) return fail(folder.error());
  icon_folder = std::move(*folder);
  return icon_folder;
}

struct IconFile {
  std::string folder;
  std::string name;  // icon name: the file name without ".png"
};

// Names are "icon" and eight digits: all of one length, so none is a prefix of
// another (icon themes fall back from "a-b" to "a", and hosts may match prefixes).
Result<IconFile> write_icon_file(const Image& image) {
  std::lock_guard lock(files_mutex);
  auto folder = ensure_icon_folder();
  if (!folder) return fail(folder.error());
  char name[32];
  std::snprintf(name, sizeof name, "icon%08lu", ++icon_count);
  const std::string path = *folder + "/" + name + ".png";
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  if (png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), 0, nullptr) == 0) {
    std::string text = png.message;
    png_image_free(&png);
    return fail("cannot write the tray icon " + kalo::quoted(path) + ": " + text);
  }
  return IconFile{*folder, name};
}

// ---- items and menus --------------------------------------------------------

class ShellMenu;

class ShellMenuItem final : public MenuItem, public std::enable_shared_from_this<ShellMenuItem> {
 public:
  ShellMenuItem(std::string id, GtkWidget* widget) : id_(std::move(id)), widget_(widget) {}
  ~ShellMenuItem() override {
    GtkWidget* widget = widget_;
    if (on_main_thread()) {
      g_object_unref(widget);
    } else {
      dispatch([widget] { g_object_unref(widget); });  // never runs once the loop is gone: a leak at exit
    }
  }

  const std::string& id() const override { return id_; }

  Status set_text(std::string text) override {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      return fail("the item's text is not valid UTF-8");
    }
    return gtk::run_on_main([self = shared_from_this(), text = std::move(text)] {
      gtk_menu_item_set_label(GTK_MENU_ITEM(self->widget_), text.c_str());
      return success();
    });
  }

  Status set_icon(Image icon) override {
    if (auto valid = check_image(icon); !valid) return valid;
    return gtk::run_on_main([self = shared_from_this(), icon = std::move(icon)] {
      self->show_icon(icon);
      return success();
    });
  }

  // Main thread.
  void show_icon(const Image& icon) {
    GdkPixbuf* pixbuf = make_pixbuf(icon);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget_), gtk_image_new_from_pixbuf(pixbuf));
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pixbuf);
  }

  GtkWidget* widget() const { return widget_; }
  bool in_menu = false;

 private:
  std::string id_;
  GtkWidget* widget_;  // one reference of ours
};

// What an item's activate signal needs: the menu (which may be gone) and the id.
struct ActivateLink {
  std::weak_ptr<ShellMenu> menu;
  std::string id;
};

class ShellMenu final : public Menu, public std::enable_shared_from_this<ShellMenu> {
 public:
  explicit ShellMenu(GtkWidget* menu) : menu_(menu) {}
  ~ShellMenu() override {
    GtkWidget* menu = menu_;
    if (on_main_thread()) {
      g_object_unref(menu);
    } else {
      dispatch([menu] { g_object_unref(menu); });
    }
  }

  Status append(MenuItemHandle item) override {
    if (!on_main_thread()) return fail("menu items are appended on the main thread");
    auto own = std::dynamic_pointer_cast<ShellMenuItem>(item);
    if (!own) return fail("the menu item was not made by create_icon_menu_item");
    if (own->in_menu) return fail("the menu item " + kalo::quoted(own->id()) + " is in a menu already");
    auto* link = new ActivateLink{weak_from_this(), own->id()};
    g_signal_connect_data(own->widget(), "activate", G_CALLBACK(on_activate), link,
                          [](gpointer data, GClosure*) { delete static_cast<ActivateLink*>(data); },
                          GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), own->widget());
    own->in_menu = true;
    items_.push_back(std::move(own));
    return success();
  }

  GtkWidget* widget() const { return menu_; }
  std::function<void(std::string_view)> handler;  // set by the tray that shows the menu
  bool in_tray = false;

 private:
  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* link = static_cast<ActivateLink*>(data);
    auto menu = link->menu.lock();
    if (menu && menu->handler) menu->handler(link->id);
  }

  GtkWidget* menu_;  // one reference of ours
  std::vector<std::shared_ptr<ShellMenuItem>> items_;
};

// ---- the tray icon ----------------------------------------------------------

struct TrayIcon {
  std::string id;
  AppIndicator* indicator = nullptr;
  std::shared_ptr<ShellMenu> menu;
  IconFile icon;
  bool icon_as_template = false;         // no effect on Linux: panels draw the icon as it is
  bool show_menu_on_left_click = true;  // AppIndicator always shows its menu on a click
  std::unique_ptr<gtk::TrayRegistration> registration;  // none without a session bus
};

// With no StatusNotifier host AppIndicator falls back to a status icon, and
// then looks its theme folder up in the default icon theme's search path before
// adding it there. That look-up runs past the end of the list when the folder is
// not in it yet, reading whatever memory follows (and, where that happens to be
// zeros up to an unmapped page, ending the program). With the folder listed
// beforehand the look-up ends inside the list.
void list_in_icon_search_path(const char* folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (folder == nullptr || theme == nullptr) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool listed = false;
  for (gint i = 0; i < count && !listed; ++i) listed = g_strcmp0(path[i], folder) == 0;
  g_strfreev(path);
  if (!listed) gtk_icon_theme_append_search_path(theme, folder);
}

}  // namespace

Result<MenuItemHandle> create_icon_menu_item(App& app, IconMenuItemOptions options) {
  (void)app;
  if (!on_main_thread() || !gtk::loop_running()) return fail(std::string(kMainThreadText));
  if (!g_utf8_validate(options.text.data(), static_cast<gssize>(options.text.size()), nullptr)) {
    return fail("the item's text is not valid UTF-8");
  }
  if (options.icon) {
    if (auto valid = check_image(*options.icon); !valid) return fail(valid.error());
  }
  guint key = 0;
  GdkModifierType modifiers{};
  if (options.accelerator) {
    gtk_accelerator_parse(options.accelerator->c_str(), &key, &modifiers);
    if (key == 0) return fail("invalid keyboard shortcut " + kalo::quoted(*options.accelerator));
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* widget = gtk_image_menu_item_new_with_label(options.text.c_str());
  // Menus hide item images unless told otherwise.
  gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_ref_sink(widget);
  gtk_widget_set_sensitive(widget, options.enabled);
  if (key != 0) {
    // Shown beside the text; a tray menu has no window to take keys from.
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget)); label != nullptr && GTK_IS_ACCEL_LABEL(label)) {
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, modifiers);
    }
  }
  gtk_widget_show(widget);
  auto item = std::make_shared<ShellMenuItem>(std::move(options.id), widget);
  if (options.icon) item->show_icon(*options.icon);
  return MenuItemHandle(std::move(item));
}

Result<MenuHandle> create_menu(App& app) {
  (void)app;
  if (!on_main_thread() || !gtk::loop_running()) return fail(std::string(kMainThreadText));
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  gtk_widget_show(menu);
  return MenuHandle(std::make_shared<ShellMenu>(menu));
}

Status build_tray_icon(App& app, TrayIconOptions options) {
  if (!on_main_thread() || !gtk::loop_running()) return fail(std::string(kMainThreadText));
  if (options.id.empty()) return fail("the tray icon needs an id");
  if (auto valid = check_image(options.icon); !valid) return fail("the tray icon: " + valid.error());
  auto menu = std::dynamic_pointer_cast<ShellMenu>(options.menu);
  if (options.menu && !menu) return fail("the tray's menu was not made by create_menu");
  if (!menu) {
    auto empty = create_menu(app);
    if (!empty) return fail(empty.error());
    menu = std::static_pointer_cast<ShellMenu>(*empty);
  }
  if (menu->in_tray) return fail("the menu belongs to a tray icon already");
  auto file = write_icon_file(options.icon);
  if (!file) return fail(file.error());

  auto tray = std::make_shared<TrayIcon>();
  tray->id = options.id;
  tray->menu = menu;
  tray->icon = *file;
  tray->icon_as_template = options.icon_as_template;
  tray->show_menu_on_left_click = options.show_menu_on_left_click;
  tray->indicator = app_indicator_new_with_path(options.id.c_str(), file->name.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, file->folder.c_str());
  list_in_icon_search_path(app_indicator_get_icon_theme_path(tray->indicator));
  app_indicator_set_title(tray->indicator, app.context().configuration.product_name.value_or(options.id).c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(menu->widget()));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // AppIndicator exports its item on the shared session connection; the keeper
  // uses the same one, so the watcher sees the item's own bus name.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); bus != nullptr) {
    tray->registration = std::make_unique<gtk::TrayRegistration>(
        bus, gtk::indicator_item_path(G_OBJECT(tray->indicator), options.id));
    g_object_unref(bus);
  }
  menu->in_tray = true;
  menu->handler = [&app, handler = std::move(options.on_menu_event)](std::string_view id) {
    if (handler) handler(app, id);
  };
  // The icon stays until the process ends.
  app.impl().kept.push_back(std::move(tray));
  return success();
}

namespace gtk {

void remove_tray_files() {
  std::lock_guard lock(files_mutex);
  if (icon_folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(icon_folder, ignored);
  icon_folder.clear();
}

}  // namespace gtk
}  // namespace kalo::shell
