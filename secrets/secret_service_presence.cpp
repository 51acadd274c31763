#include "secrets/secret_service_presence.h"

#include <gio/gio.h>

#include <memory>

#include <fmt/format.h>

#include "base/glib/owned.h"

namespace tolvar::secrets {
namespace {

struct BusNamesFree {
  // g_variant_get_strv's array; its strings belong to the variant.
  void operator()(const gchar** array) const { g_free(static_cast<gpointer>(array)); }
};
// Closed, not only released: a connection of our own would otherwise live on in GIO's worker thread.
struct ConnectionClose {
  void operator()(GDBusConnection* connection) const {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};

using Reply = base::glib::Owned<GVariant>;

std::string bus_error_text(GError* raw) {
  const base::glib::Owned<GError> error(raw);
  return error && error->message != nullptr ? error->message : "unknown error";
}

/// The bus daemon's answer to `method` with `arguments` (a floating variant, consumed).
std::expected<Reply, std::string> ask_bus(GDBusConnection* bus, const char* method, GVariant* arguments,
                                          const GVariantType* reply_type) {
  GError* error = nullptr;
  Reply reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, arguments,
      reply_type, G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kBusCallTimeout.count()), nullptr, &error));
  if (!reply)
    return std::unexpected(fmt::format("the session bus did not answer: {}", bus_error_text(error)));
  return reply;
}

}  // namespace

std::expected<void, std::string> find_secret_service() {
  // GIO finds the address as libsecret would: DBUS_SESSION_BUS_ADDRESS, else the user's bus socket
  // in XDG_RUNTIME_DIR, else the X11 autolaunch.
  GError* error = nullptr;
  const base::glib::Owned<gchar> address(
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!address) return std::unexpected(fmt::format("no session bus: {}", bus_error_text(error)));
  const std::unique_ptr<GDBusConnection, ConnectionClose> bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) return std::unexpected(fmt::format("no session bus: {}", bus_error_text(error)));

  const std::string name(kSecretServiceName);
  auto owned = ask_bus(bus.get(), "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"));
  if (!owned) return std::unexpected(std::move(owned.error()));
  gboolean has_owner = FALSE;
  g_variant_get(owned->get(), "(b)", &has_owner);
  if (has_owner != FALSE) return {};

  // Not running yet: the bus starts it at the first call when a service file names it.
  auto activatable = ask_bus(bus.get(), "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
  if (!activatable) return std::unexpected(std::move(activatable.error()));
  const Reply names(g_variant_get_child_value(activatable->get(), 0));
  gsize count = 0;
  const std::unique_ptr<const gchar*, BusNamesFree> list(g_variant_get_strv(names.get(), &count));
  for (gsize i = 0; i < count; ++i) {
    if (name == list.get()[i]) return {};
  }
  return std::unexpected(std::string("no Secret Service on the session bus"));
}

}  // namespace tolvar::secrets
