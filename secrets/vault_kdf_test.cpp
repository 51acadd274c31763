/*
 * Checks derive_vault_key at three levels: which parameters it refuses and with what text, that
 * the key changes with the passphrase, the salt and each parameter, and how an error from Argon2
 * itself is passed on. Accepted cases run the real derivation, so their memory and pass counts are
 * kept small.
 */
#include "secrets/vault_kdf.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/secret_printers.h"

namespace secrets = tolvar::secrets;
using secrets::KdfParams;
using secrets::SecretStoreError;
using tolvar::testing::HasError;

namespace {

// The parameters are checked before any memory is taken or thread started: the refused rows would
// otherwise ask for up to 4 TiB, billions of passes or millions of threads.
TEST(DeriveVaultKey, ChecksTheParametersBeforeDeriving) {
  struct Case {
    KdfParams kdf;
    std::optional<std::string> fault;  // nullopt: derives a key
  };
  // Many rows sit right at a limit or one step past it, and the order of the checks decides which
  // fault is named. With 2 lanes the minimum is 8 × 2 = 16 KiB, so 15 fails and 16 passes. All
  // zeros reports memory, which is checked first. 2^20 KiB in 5 passes keeps within both single
  // limits but makes 5 GiB in all, over the 4 GiB allowed. 17 lanes get 136 = 8 × 17 KiB, so that
  // only the lane limit can refuse them.
  const Case cases[] = {
      {{8, 1, 1}, std::nullopt},
      {{7, 1, 1}, "memory cost is too small"},
      {{15, 1, 2}, "memory cost is too small"},
      {{16, 1, 2}, std::nullopt},
      {{0, 0, 0}, "memory cost is too small"},
      {{8, 0, 1}, "time cost is too small"},
      {{8, 1, 0}, "not enough threads"},
      {{4294967295u, 1, 1u << 24}, "too many threads"},
      {{4294967295u, 1, 1}, "memory cost is too large"},
      {{(1u << 20) + 1, 1, 1}, "memory cost is too large"},
      {{8, 64, 1}, std::nullopt},
      {{8, 65, 1}, "time cost is too large"},
      {{8, 4294967295u, 1}, "time cost is too large"},
      {{1u << 20, 5, 1}, "time cost is too large"},
      {{(1u << 19) + 1, 8, 1}, "time cost is too large"},
      {{128, 1, 16}, std::nullopt},
      {{136, 1, 17}, "too many threads"},
  };
  const std::vector<unsigned char> salt(16, 0x42);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kdf.m_kib << " KiB, " << c.kdf.t << " passes, " << c.kdf.p
                                    << " lanes");
    auto key = secrets::derive_vault_key(secrets::SecretString("passphrase"), salt, c.kdf);
    if (c.fault)
      EXPECT_THAT(key, HasError(SecretStoreError::backend("kdf params: " + *c.fault)));
    else
      EXPECT_EQ(key.value_or(secrets::SecretString()).size(), 32u);
  }
}

TEST(DeriveVaultKey, DependsOnEveryInput) {
  const KdfParams kdf{64, 1, 1};
  const std::vector<unsigned char> salt(16, 1), other_salt(16, 2);
  auto derive = [](std::string_view passphrase, const std::vector<unsigned char>& s, KdfParams k) {
    return secrets::derive_vault_key(secrets::SecretString(passphrase), s, k)
        .value_or(secrets::SecretString());
  };
  const secrets::SecretString key = derive("passphrase", salt, kdf);
  // A failed derivation yields an empty secret, and two of those could pass for equal keys below.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(derive("passphrase", salt, kdf), key);
  EXPECT_FALSE(derive("passphrasf", salt, kdf) == key);
  EXPECT_FALSE(derive("passphrase", other_salt, kdf) == key);
  EXPECT_FALSE(derive("passphrase", salt, {64, 2, 1}) == key);
  EXPECT_FALSE(derive("passphrase", salt, {128, 1, 1}) == key);
  // Two lanes need at least 16 KiB, so 64 is still accepted and only the lane count differs.
  EXPECT_FALSE(derive("passphrase", salt, {64, 1, 2}) == key);
}

TEST(DeriveVaultKey, PassesArgon2sOwnRefusals) {
  // One byte below Argon2's minimum of 8.
  const std::vector<unsigned char> short_salt(7, 1);
  // These parameters pass the function's own check, so the refusal comes from Argon2 and carries
  // "kdf: " instead of "kdf params: ".
  EXPECT_THAT(secrets::derive_vault_key(secrets::SecretString("passphrase"), short_salt, {64, 1, 1}),
              HasError(SecretStoreError::backend("kdf: Salt is too short")));
}

}  // namespace
