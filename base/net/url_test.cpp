#include "base/net/url.h"

#include <expected>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using tolvar::base::net::is_this_machine;
using tolvar::base::net::parse_url;

// This machine by the URL's host alone: localhost and the names under it in any case, with or without
// the final dot, and loopback addresses however the URL writes them. A name that only a resolver maps
// to this machine is not known to be it.
TEST(IsThisMachine, KnowsLocalhostAndLoopbackAddressesByTheirForm) {
  struct Case {
    const char* url;
    bool this_machine;
  };
  const Case cases[] = {
      {"http://localhost:11434/v1", true},
      {"http://LocalHost/", true},
      {"http://localhost./", true},
      {"http://models.localhost/", true},
      {"http://a.b.localhost./", true},
      {"http://127.0.0.1:8080/", true},
      {"http://127.1/", true},
      {"http://0x7f.1/", true},
      {"http://[::1]:8080/", true},
      {"http://[0:0::1]/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://notlocalhost/", false},
      {"http://localhost.example/", false},
      {"http://128.0.0.1/", false},
      {"http://0.0.0.0/", false},
      {"http://[::2]/", false},
      {"http://example.com/", false},
      {"file:///tmp/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto url = parse_url(c.url);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->host.has_value() && is_this_machine(*url->host), c.this_machine);
  }
}

}  // namespace
