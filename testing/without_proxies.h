#pragma once
// The loopback tests talk to 127.0.0.1 directly; a proxy configured on the machine must not get in
// between. A test program that includes this header clears the proxy variables before its first test:
// the environment registers itself once, however many of the program's files include it.

#include <cstdlib>

#include <gtest/gtest.h>

namespace tolvar::testing {

inline constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

class WithoutProxies : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name : kProxyVariables)
      ::unsetenv(name);
  }
};

[[maybe_unused]] inline const auto* const kWithoutProxies =
    ::testing::AddGlobalTestEnvironment(new WithoutProxies);

}  // namespace tolvar::testing
