#include "secrets/secret_fingerprint.h"

#include <gtest/gtest.h>

namespace {

using tolvar::secrets::secret_fingerprint;

// The same secret gives the same fingerprint, any other secret another one; none shows the secret.
TEST(SecretFingerprint, TellsTheSameSecretFromAnother) {
  const std::optional<std::string> first = secret_fingerprint("correct horse battery staple");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(secret_fingerprint("correct horse battery staple"), first);
  for (const char* other : {"correct horse battery stapl", "Correct horse battery staple", "", "correct"})
    EXPECT_NE(secret_fingerprint(other), first) << other;
  EXPECT_NE(secret_fingerprint(""), std::nullopt);
}

}  // namespace
