#pragma once
// The loopback tests talk to 127.0.0.1 directly; a proxy configured on the machine must not get in
// between. Register this environment once in a test file:
//
//   [[maybe_unused]] const auto* const kWithoutProxies =
//       ::testing::AddGlobalTestEnvironment(new tolvar::testing::WithoutProxies);

#include <cstdlib>

#include <gtest/gtest.h>

namespace tolvar::testing {

inline constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                                  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

class WithoutProxies : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : kProxyVariables)
      ::unsetenv(name);
  }
};

}  // namespace tolvar::testing
