// Where the typist's key events go, asked of an X server of the test's own (the test runs under
// with-own-display.sh): the program's window found inside a frame, and what finding it may cost.

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "computer-use/x11/key_receiver.h"
#include "computer-use/x11/x_connection.h"

namespace {

namespace x11 = tolvar::computer_use::x11;

// The windows searched in one tree at most (kMaxSearched), and the round trips each costs at most: one
// asks about the window, one for its children.
constexpr std::uint32_t kMaxSearched = 256;
constexpr std::uint32_t kTripsPerWindow = 2;

xcb_window_t create_window(const x11::XConnection& x, xcb_window_t parent) {
  xcb_connection_t* c = x.get();
  const xcb_window_t window = xcb_generate_id(c);
  // Top-levels are left alone by any window manager, so the tree stays as built.
  const std::uint32_t override_redirect = parent == x.root() ? 1 : 0;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, parent, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
  return window;
}

// Gives `window` `count` children, and each of those as many, `levels` deep; gives the deepest level.
std::vector<xcb_window_t> add_levels(const x11::XConnection& x, xcb_window_t window, int levels, int count) {
  std::vector<xcb_window_t> level{window};
  for (int depth = 0; depth < levels; ++depth) {
    std::vector<xcb_window_t> next;
    for (const xcb_window_t parent : level)
      for (int i = 0; i < count; ++i)
        next.push_back(create_window(x, parent));
    level = std::move(next);
  }
  return level;
}

void set_atoms(const x11::XConnection& x, xcb_window_t window, const char* property,
               const std::vector<xcb_atom_t>& values) {
  xcb_change_property(x.get(), XCB_PROP_MODE_REPLACE, window, x.atom(property), XCB_ATOM_ATOM, 32,
                      static_cast<std::uint32_t>(values.size()), values.data());
}

TEST(KeyReceivers, TheProgramsWindowIsFoundInsideAFrameAtABoundedCost) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the X server of with-own-display.sh";
  struct Case {
    const char* what;
    // Builds the tree under the focused top-level; gives the window that stands for the program.
    std::function<xcb_window_t(const x11::XConnection&, xcb_window_t)> build;
    bool pings;
  };
  const Case cases[] = {
      {"a frame holding a managed window that answers pings, below a decoration",
       [](const x11::XConnection& x, xcb_window_t top) {
         const xcb_window_t client = add_levels(x, create_window(x, top), 1, 1).front();
         set_atoms(x, client, "WM_STATE", {1, 0});
         set_atoms(x, client, "WM_PROTOCOLS", {x.atom("_NET_WM_PING")});
         return client;
       },
       true},
      // As on a display without a window manager: nothing below says it stands for the program, and
      // every window below would be asked, three levels of them.
      {"a program of many subwindows with neither WM_STATE nor pings",
       [](const x11::XConnection& x, xcb_window_t top) {
         (void)add_levels(x, top, 3, 20);
         return top;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::shared_ptr<x11::XConnection> x = x11::XConnection::open().value();
    const xcb_window_t top = create_window(*x, x->root());
    const xcb_window_t program = c.build(*x, top);
    xcb_map_subwindows(x->get(), top);
    xcb_map_window(x->get(), top);
    x->sync();
    xcb_set_input_focus(x->get(), XCB_INPUT_FOCUS_PARENT, top, XCB_CURRENT_TIME);
    const x11::KeyReceivers receivers(*x, 1);
    const std::uint32_t before = xcb_no_operation(x->get()).sequence;
    const x11::KeyReceiver receiver = receivers.current();
    const std::uint32_t requests = xcb_no_operation(x->get()).sequence - before - 1;
    EXPECT_EQ(receiver, (x11::KeyReceiver{.window = program, .pings = c.pings}));
    // Two searches of the tree at most (for the program's window, and for a window that selects keys),
    // and a few requests besides.
    EXPECT_LE(requests, 2 * kMaxSearched * kTripsPerWindow + 16);
  }
}

}  // namespace
