/*
 * Builds the tray icon with its menu and finds out whether the desktop has anywhere to show it. A
 * click travels from GTK's activate signal through on_activate, which reads the id stored on the
 * item and passes it to the handler given to build(). The signal handlers hold a plain pointer to
 * the Impl, so the menu has to be destroyed before the Impl is freed. The host check needs no Tray
 * and may block its caller while the session bus answers.
 */
#include "app/desktop/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>
#include <gdk/gdkx.h>

#include "app/host/app_config.h"
#include "base/glib/owned.h"

namespace tolvar::app::desktop {
namespace {

constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

bool status_notifier_host() {
  // Without a session bus or an answer there is no such host; why does not matter here.
  const base::glib::ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (bus == nullptr) return false;
  // The bus itself answers NameHasOwner, so a missing watcher gives a plain false instead of an
  // error. The call blocks for at most 2000 ms.
  const base::glib::Owned<GVariant> reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kStatusNotifierWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr));
  if (reply == nullptr) return false;
  // g_variant_get writes a gboolean, which is the size of an int; a C++ bool here would be
  // overrun.
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

bool xembed_tray() {
  GdkDisplay* display = gdk_display_get_default();
  // Under Wayland the default display is not an X11 one, and the Xlib calls below must not be
  // given it.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  // A tray manager owns a selection named after its screen, _NET_SYSTEM_TRAY_S0 for screen 0; no
  // owner means no tray.
  const std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(xdisplay));
  const Atom atom = XInternAtom(xdisplay, selection.c_str(), False);
  return XGetSelectionOwner(xdisplay, atom) != None;
}

}  // namespace

bool tray_host_available() {
  return status_notifier_host() || xembed_tray();
}

struct Tray::Impl {
  base::glib::ObjectPtr<AppIndicator> indicator;
  base::glib::ObjectPtr<GtkMenu> menu;
  std::function<void(std::string_view)> on_item;
};

namespace {

void on_activate(GtkMenuItem* item, gpointer data) {
  const auto* impl = static_cast<Tray::Impl*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tolvar-item-id"));
  if (id != nullptr && impl->on_item) impl->on_item(id);
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::build(
    std::function<void(std::string_view id)> on_item) {
  auto impl = std::make_unique<Impl>();
  impl->on_item = std::move(on_item);
  // A new menu starts with a floating reference; sinking it turns that into a real one for impl to
  // hold.
  impl->menu.reset(GTK_MENU(g_object_ref_sink(gtk_menu_new())));
  for (const TrayMenuItem& entry : kTrayMenu) {
    GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(std::string(entry.text).c_str());
    if (!entry.id.empty()) {
      // The ids are constants of the program, alive for the whole process.
      g_object_set_data(G_OBJECT(item), "tolvar-item-id", const_cast<char*>(entry.id.data()));
      g_signal_connect(item, "activate", G_CALLBACK(&on_activate), impl.get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu.get()), item);
    gtk_widget_show(item);
  }
  // No icon of its own yet: the name finds none in the theme and the host shows the title instead.
  const std::string id(host::kTrayId);
  impl->indicator.reset(app_indicator_new(id.c_str(), id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (impl->indicator == nullptr) return std::unexpected(std::string("the tray icon could not be made"));
  app_indicator_set_title(impl->indicator.get(), std::string(host::kTrayTooltip).c_str());
  app_indicator_set_menu(impl->indicator.get(), impl->menu.get());
  // An indicator starts passive, that is hidden, so it is made active only once its title and menu
  // are in place.
  app_indicator_set_status(impl->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Tray::~Tray() {
  // The icon first: it holds the menu.
  m_impl->indicator.reset();
  gtk_widget_destroy(GTK_WIDGET(m_impl->menu.get()));
}

GtkMenu* Tray::menu() const {
  return m_impl->menu.get();
}

}  // namespace tolvar::app::desktop
