/*
 * Runs the tray code against a real display: one test plays a tray host and watches the check
 * change its answer, the other activates the menu items and collects the ids they report. Both
 * need GTK, and the fixture skips them where it cannot start.
 */
#include "app/desktop/tray.h"

// GoogleTest before the X11 headers, whose macro None would replace one of its names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <fmt/format.h>

#include "testing/desktop_test_support.h"

namespace tolvar::app::desktop {
namespace {

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tolvar::testing::gtk_ready()) GTEST_SKIP() << "no display";
  }
};

TEST_F(TrayTest, AnXEmbedTrayOnTheDisplayCountsAsATrayHost) {
  // The test session has a message bus with no StatusNotifier host and a display with no tray.
  EXPECT_FALSE(tray_host_available());

  // A second connection plays the tray, since closing it makes the server destroy its window and
  // so give up the selection.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const Window owner = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  const Atom selection =
      XInternAtom(other, fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(other)).c_str(), False);
  XSetSelectionOwner(other, selection, owner, CurrentTime);
  // Requests wait in this connection's buffer; without the sync the check below, which asks over
  // GDK's connection, could run before the selection has its owner.
  XSync(other, False);
  EXPECT_TRUE(tray_host_available());
  XCloseDisplay(other);
  EXPECT_FALSE(tray_host_available());
}

TEST_F(TrayTest, TheMenuHasItsItemsInOrderAndEachReportsItsId) {
  std::vector<std::string> clicked;
  auto tray = Tray::build([&](std::string_view id) { clicked.emplace_back(id); });
  ASSERT_TRUE(tray.has_value()) << tray.error();

  GList* children = gtk_container_get_children(GTK_CONTAINER((*tray)->menu()));
  std::vector<GtkWidget*> items;
  for (GList* it = children; it != nullptr; it = it->next)
    items.push_back(GTK_WIDGET(it->data));
  g_list_free(children);
  ASSERT_EQ(items.size(), kTrayMenu.size());

  std::vector<std::string> expected;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TrayMenuItem& entry = kTrayMenu[i];
    SCOPED_TRACE(entry.text);
    if (entry.id.empty()) {
      EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[i]));
      continue;
    }
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[i])), std::string(entry.text).c_str());
    EXPECT_TRUE(gtk_widget_get_sensitive(items[i]));
    gtk_menu_item_activate(GTK_MENU_ITEM(items[i]));
    expected.emplace_back(entry.id);
  }
  // Activation runs the handler at once, so the ids are already collected. The first comparison
  // follows kTrayMenu, while the second spells the ids out and so fails if the table itself
  // changes.
  EXPECT_EQ(clicked, expected);
  EXPECT_EQ(expected, (std::vector<std::string>{"show", "estop", "resume", "quit"}));
}

}  // namespace
}  // namespace tolvar::app::desktop
