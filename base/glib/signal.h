#pragma once
// Connecting a GObject signal to a plain function with data the connection owns.

#include <glib-object.h>

#include <memory>
#include <type_traits>

namespace tolvar::base::glib {

/// Connects `callback` to `signal` of `instance`, passing it `data` last. The connection owns `data`
/// and deletes it when it is disconnected or the instance is finalised. `callback` is a plain function
/// (a lambda without captures, with `+`) taking the signal's arguments and then `Data*`.
template <typename Data, typename Callback>
gulong connect_owned(gpointer instance, const char* signal, Callback callback, std::unique_ptr<Data> data) {
  static_assert(std::is_pointer_v<Callback>, "the callback is a plain function");
  return g_signal_connect_data(
      instance, signal, reinterpret_cast<GCallback>(callback), data.release(),
      [](gpointer owned, GClosure*) { delete static_cast<Data*>(owned); }, GConnectFlags{});
}

}  // namespace tolvar::base::glib
