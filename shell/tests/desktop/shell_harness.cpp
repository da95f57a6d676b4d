// Test-only program on the shell. Lines on standard output tell the test what
// happened; the test drives it over D-Bus (the tray) or only watches (windows).
//
//   shell_harness tray      a tray icon "kalo-test" with four items: launch,
//                           update, change, quit. A click prints
//                           "EVENT <id> main=<1|0>"; "change" makes a worker thread
//                           set that item's text and icon ("CHANGED <status>
//                           <status>"); "quit" ends with status 0.
//   shell_harness windows <url>
//                           window "main" configured hidden, 500 x 550, centred,
//                           fixed size, always on top; it is shown and measured,
//                           then window "browser" is created on <url>, maximized.
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kalo/shell/app.hpp"
#include "kalo/shell/context.hpp"
#include "kalo/shell/dispatch.hpp"
#include "kalo/shell/process.hpp"
#include "kalo/shell/tray.hpp"
#include "kalo/support/console.hpp"

namespace {

using kalo::shell::App;
using kalo::shell::Image;

// Returns a 32x32 image, fully opaque, every pixel the given colour.
Image solid(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image image;
  image.width = 32;
  image.height = 32;
  image.rgba.resize(32 * 32 * 4);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    image.rgba[i] = r;
    image.rgba[i + 1] = g;
    image.rgba[i + 2] = b;
    image.rgba[i + 3] = 255;
  }
  return image;
}

// The result matches the "ok" or "error:<text>" words that the CHANGED line prints.
std::string status_text(const kalo::Status& status) { return status ? "ok" : "error:" + status.error(); }

// A copy of f is moved to the heap and handed to a one-shot GLib timeout. The callback runs it
// once on the main loop and returns G_SOURCE_REMOVE. The destroy notifier then deletes the heap
// copy, so the timeout source owns it until it fires.
void after(unsigned ms, std::function<void()> f) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

kalo::Status setup_tray(App& app) {
  struct Row {
    const char* id;
    const char* text;
    Image icon;
  };
  // Three of the four menu items are handled below: "change" is changed from another thread,
  // "quit" ends the program, and every click on any item is printed.
  const Row rows[] = {{"launch", "Launch", solid(0, 160, 0)},
                      {"update", "Update", solid(80, 160, 255)},
                      {"change", "Connect_to KALO", solid(0, 0, 255)},
                      {"quit", "Quit", solid(220, 0, 0)}};
  auto menu = kalo::shell::create_menu(app);
  if (!menu) return kalo::fail(menu.error());
  std::shared_ptr<kalo::shell::MenuItem> change;
  for (const auto& row : rows) {
    auto item = kalo::shell::create_icon_menu_item(app, {row.id, row.text, true, row.icon, std::nullopt});
    if (!item) return kalo::fail(item.error());
    // The "change" item is kept so the event handler can alter it later.
    if (std::strcmp(row.id, "change") == 0) change = *item;
    if (auto appended = (*menu)->append(*item); !appended) return appended;
  }
  kalo::shell::TrayIconOptions options;
  options.id = "kalo-test";
  options.icon = solid(20, 20, 60);
  options.icon_as_template = true;
  options.menu = *menu;
  // The handler holds its own shared pointer to the "change" item. Every click prints whether the
  // handler ran on the main thread.
  options.on_menu_event = [change](App& shell, std::string_view id) {
    kalo::console_line("EVENT " + std::string(id) + " main=" + (kalo::shell::on_main_thread() ? "1" : "0"));
    if (id == "change") {
      // The text and icon are set from a detached thread that is not the main thread, and both
      // results are printed. The thread captures its own copy of the pointer, so the item stays
      // alive while it runs.
      std::thread([change] {
        const auto text = change->set_text("Disconnect from KALO");
        const auto icon = change->set_icon(solid(128, 0, 128));
        kalo::console_line("CHANGED " + status_text(text) + " " + status_text(icon));
      }).detach();
    } else if (id == "quit") {
      shell.exit(0);
    }
  };
  if (auto built = kalo::shell::build_tray_icon(app, std::move(options)); !built) return built;
  // READY is printed only after the tray has been built, so the test can wait for this line before
  // it talks to the tray.
  kalo::console_line("READY");
  return kalo::success();
}

// The window's _NET_WM_STATE atoms, as GTK has asked the window manager for them.
std::string wm_state(GtkWidget* window) {
  // Without a GdkWindow (the widget is not yet realized), there is no property to read and the
  // result is empty.
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr) return "";
  GdkAtom type{};
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  std::string names;
  // The property is read as type ATOM, at most 1024 long units, without deleting it. `length`
  // counts bytes, so dividing it by sizeof(GdkAtom) gives the atom count. The names are joined
  // with commas, and the text is empty if the property is absent.
  if (gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_WM_STATE"), gdk_atom_intern_static_string("ATOM"), 0,
                       1024, FALSE, &type, &format, &length, &data)) {
    auto* atoms = reinterpret_cast<GdkAtom*>(data);
    for (std::size_t i = 0; i < static_cast<std::size_t>(length) / sizeof(GdkAtom); ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      names += std::string(names.empty() ? "" : ",") + name;
      g_free(name);
    }
    g_free(data);
  }
  return names;
}

// Scans all toplevel windows. The last one whose title matches is returned, and nullptr if none
// matches. Only the list is freed here.
GtkWidget* toplevel_titled(const char* title) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t != nullptr && std::strcmp(t, title) == 0) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

// Prints one line with the title, the size, the visible, resizable and decorated flags, and the
// window manager state. Width and height are 0 when the window has no GdkWindow yet.
void report(const char* tag, GtkWidget* window) {
  // What the window really got on screen, not the size it asked for.
  GdkWindow* gdk = gtk_widget_get_window(window);
  const int width = gdk != nullptr ? gdk_window_get_width(gdk) : 0;
  const int height = gdk != nullptr ? gdk_window_get_height(gdk) : 0;
  kalo::console_line(std::string(tag) + " title=" + gtk_window_get_title(GTK_WINDOW(window)) +
                     " size=" + std::to_string(width) + "x" + std::to_string(height) +
                     " visible=" + (gtk_widget_get_visible(window) ? "1" : "0") +
                     " resizable=" + (gtk_window_get_resizable(GTK_WINDOW(window)) ? "1" : "0") +
                     " decorated=" + (gtk_window_get_decorated(GTK_WINDOW(window)) ? "1" : "0") +
                     " state=" + wm_state(window));
}

kalo::Status setup_windows(App& app, std::string url) {
  auto main_window = app.window("main");
  if (!main_window) return kalo::fail("no window main");
  bool visible = true;
  // is_visible writes its answer into `visible`. Because the configuration marks "main" as hidden,
  // the line printed next shows whether that setting held at startup.
  if (auto read = main_window->is_visible(visible); !read) return read;
  kalo::console_line(std::string("MAIN visible-at-start=") + (visible ? "1" : "0"));
  (void)main_window->show();
  // The 1.5-second delay gives the shown window time to be mapped and placed before it is
  // measured. Only then is "browser" created, and it is measured half a second later, once
  // maximizing has had time to take effect.
  after(1500, [&app, url = std::move(url)] {
    report("MAIN", toplevel_titled("KALO Platform Updater"));
    kalo::shell::WindowSettings browser;
    browser.label = "browser";
    browser.url = url;
    browser.title = "KALO";
    browser.maximized = true;
    browser.decorations = true;
    if (auto created = app.create_window(browser); !created) {
      kalo::console_line("BROWSER error:" + created.error());
      return;
    }
    after(500, [] { report("BROWSER", toplevel_titled("KALO")); });
  });
  return kalo::success();
}

}  // namespace

int main(int argc, char** argv) {
  // prepare_process runs before anything else in the program.
  kalo::shell::prepare_process();
  const std::string mode = argc > 1 ? argv[1] : "";
  kalo::shell::ApplicationContext context;
  context.configuration.product_name = "KaloShellHarness";
  kalo::shell::Builder builder;
  if (mode == "tray") {
    // Tray mode adds no windows to the configuration; its setup builds only the tray.
    builder.setup(setup_tray);
  } else if (mode == "windows" && argc > 2) {
    // The window is configured hidden, 500 x 550, centred, fixed size and always on top.
    // setup_windows later reads its visibility, shows it and reports what it really got.
    kalo::shell::WindowSettings main_window;
    main_window.title = "KALO Platform Updater";
    main_window.width = 500;
    main_window.height = 550;
    main_window.center = true;
    main_window.resizable = false;
    main_window.visible = false;
    main_window.always_on_top = true;
    context.configuration.windows.push_back(main_window);
    // The URL is copied out of argv into the lambda, and setup_windows receives it when the app
    // starts.
    builder.setup([url = std::string(argv[2])](App& app) { return setup_windows(app, url); });
  } else {
    // Exit status 2 means the arguments were not understood; status 1 below means the shell itself
    // failed.
    kalo::console_error_line("usage: shell_harness tray | windows <url>");
    return 2;
  }
  // The program treats builder.run returning at all as a failure: it prints the error and exits
  // with 1. The success path ends through shell.exit(0) in tray mode.
  auto ran = builder.run(std::move(context));
  kalo::console_error_line("the shell failed: " + ran.error());
  return 1;
}
