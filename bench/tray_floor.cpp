// The floor of the launcher's start-up benchmark: the least a GTK program with an
// Ayatana AppIndicator item and the launcher's four-entry menu does. The icons are
// the launcher's own PNG files, read from the folder given as the one argument.
// The shell builds its tray items with the same (deprecated) image menu items.
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

static GtkWidget* item(const char* folder, const char* file, const char* text) {
  GtkWidget* widget = gtk_image_menu_item_new_with_label(text);
  gchar* path = g_build_filename(folder, file, nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path, nullptr);
  g_free(path);
  if (pixbuf != nullptr) {
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget), gtk_image_new_from_pixbuf(pixbuf));
    g_object_unref(pixbuf);
  }
  gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget), TRUE);
  gtk_widget_show(widget);
  return widget;
}

static void on_quit(GtkMenuItem* widget, gpointer data) {
  (void)widget;
  (void)data;
  gtk_main_quit();
}

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: %s <icon folder>\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  const char* folder = argv[1];
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item(folder, "launch.png", "Launch"));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item(folder, "update.png", "Update"));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item(folder, "connect.png", "Connect to KALO"));
  GtkWidget* quit = item(folder, "quit.png", "Quit");
  g_signal_connect(quit, "activate", G_CALLBACK(on_quit), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show(menu);
  AppIndicator* indicator = app_indicator_new_with_path("tray-floor", "tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  gtk_main();
  return 0;
}
