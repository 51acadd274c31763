#include "secrets/secret_service_presence.h"

#include <gio/gio.h>

#include <memory>

#include <fmt/format.h>

#include "base/glib/owned.h"
#include "base/try.h"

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

/// Whether the bus starts `name` at its first call (a service file names it).
std::expected<bool, std::string> is_activatable(GDBusConnection* bus, const std::string& name) {
  auto activatable = TRY(ask_bus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)")));
  const Reply names(g_variant_get_child_value(activatable.get(), 0));
  gsize count = 0;
  const std::unique_ptr<const gchar*, BusNamesFree> list(g_variant_get_strv(names.get(), &count));
  for (gsize i = 0; i < count; ++i) {
    if (name == list.get()[i]) return true;
  }
  return false;
}

constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
constexpr char kNoDefaultCollection[] = "/";

/// The Secret Service's answer to `method` of `interface` on the object `path`, with `arguments` (a
/// floating variant, consumed). The first call starts a service that the bus starts on demand.
std::expected<Reply, std::string> ask_service(GDBusConnection* bus, const char* path, const char* interface,
                                              const char* method, GVariant* arguments,
                                              const GVariantType* reply_type) {
  GError* error = nullptr;
  Reply reply(g_dbus_connection_call_sync(bus, std::string(kSecretServiceName).c_str(), path, interface,
                                          method, arguments, reply_type, G_DBUS_CALL_FLAGS_NONE,
                                          static_cast<gint>(kBusCallTimeout.count()), nullptr, &error));
  if (!reply)
    return std::unexpected(fmt::format("the Secret Service did not answer: {}", bus_error_text(error)));
  return reply;
}

std::string object_path_of(GVariant* tuple, gsize index) {
  const Reply child(g_variant_get_child_value(tuple, index));
  return g_variant_get_string(child.get(), nullptr);
}

/// Whether the collection at `path` exists: a default alias may name one that does not (gnome-keyring
/// names its login collection before there is one).
bool collection_exists(GDBusConnection* bus, const std::string& path) {
  return ask_service(bus, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                     G_VARIANT_TYPE("(v)"))
      .has_value();
}

/// Where keys would be stored: the default collection, made now when the service makes one without
/// asking the user (gnome-keyring asks for the new keyring's password, which a headless session cannot
/// answer, so its prompt is dismissed unshown).
std::expected<void, std::string> find_default_collection(GDBusConnection* bus) {
  auto alias = TRY(ask_service(bus, kServicePath, kServiceInterface, "ReadAlias",
                               g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)")));
  const std::string path = object_path_of(alias.get(), 0);
  if (path != kNoDefaultCollection && collection_exists(bus, path)) return {};

  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string("Default keyring"));
  auto created = TRY(ask_service(bus, kServicePath, kServiceInterface, "CreateCollection",
                                 g_variant_new("(a{sv}s)", &properties, "default"), G_VARIANT_TYPE("(oo)")));
  if (object_path_of(created.get(), 0) != kNoDefaultCollection) return {};
  const std::string prompt = object_path_of(created.get(), 1);
  if (prompt != kNoDefaultCollection)
    (void)ask_service(bus, prompt.c_str(), "org.freedesktop.Secret.Prompt", "Dismiss", nullptr, nullptr);
  return std::unexpected(
      std::string("the Secret Service has no default keyring and would ask the user before making one"));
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
  // Not running yet: the bus starts it at the first call when a service file names it.
  if (has_owner == FALSE) {
    const bool activatable = TRY(is_activatable(bus.get(), name));
    if (!activatable) return std::unexpected(std::string("no Secret Service on the session bus"));
  }
  return find_default_collection(bus.get());
}

}  // namespace tolvar::secrets
