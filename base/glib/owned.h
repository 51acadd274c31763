#pragma once
// Owning pointers for GLib and GObject values: each releases its value the way GLib asks for that type,
// so no code unrefs or frees by hand.
//
//   glib::ObjectPtr<SoupServer> server(soup_server_new(...));   // g_object_unref
//   glib::Owned<GBytes> bytes(soup_message_body_flatten(body));  // g_bytes_unref

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

namespace tolvar::base::glib {

/// Releases a GObject (or any type derived from it) with g_object_unref.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

/// A reference to a GObject-derived `T`, released with g_object_unref.
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

/// How a GLib value of type `T` is released; defined for the types below only, so a type without its
/// own release function cannot be given a wrong one.
template <typename T>
struct Release;

template <>
struct Release<GError> {
  void operator()(GError* error) const { g_error_free(error); }
};
template <>
struct Release<GBytes> {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
template <>
struct Release<GVariant> {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
template <>
struct Release<GHashTable> {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
template <>
struct Release<GMainContext> {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
template <>
struct Release<GMainLoop> {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
/// A source is also taken off its context: work it holds never runs once its owner lets it go.
template <>
struct Release<GSource> {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
/// Text and arrays GLib allocated (g_free).
template <>
struct Release<gchar> {
  void operator()(gchar* text) const { g_free(text); }
};

template <typename T>
using Owned = std::unique_ptr<T, Release<T>>;

/// A new reference to `context` (nullptr: the global default context).
inline Owned<GMainContext> ref_context(GMainContext* context) {
  return Owned<GMainContext>(g_main_context_ref(context != nullptr ? context : g_main_context_default()));
}

/// Bytes that own `text` and free it with their last reference: what a GLib user (libsoup) sends, without
/// a copy.
inline Owned<GBytes> bytes_taking(std::string text) {
  auto* owned = new std::string(std::move(text));
  return Owned<GBytes>(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, owned));
}

}  // namespace tolvar::base::glib
