#pragma once
// The front end as the program serves it: every file of its build output, stored Brotli-compressed in
// the program itself (generated at build time by embed/embed_frontend.cpp).

#include "app/host/static_files.h"

namespace tolvar::app::program {

namespace host = tolvar::app::host;

/// The embedded files, keyed by path ("/index.html", "/assets/…"), with the hashes of their scripts.
[[nodiscard]] host::StaticFiles embedded_frontend();

}  // namespace tolvar::app::program
