#include "secrets/passphrase_vault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text/base64.h"
#include "secrets/vault_cipher.h"
#include "secrets/vault_disk.h"
#include "secrets/vault_file.h"
#include "testing/file_mode.h"
#include "testing/matchers.h"
#include "testing/run_command.h"
#include "testing/secret_printers.h"
#include "testing/test_database.h"

namespace fs = std::filesystem;
namespace secrets = tolvar::secrets;
using secrets::KdfParams;
using secrets::PassphraseVault;
using secrets::SecretStoreError;
using secrets::SecretString;
using secrets::VaultFile;
using tolvar::records::VaultState;
using tolvar::testing::HasError;
using tolvar::testing::IsOk;
using tolvar::testing::TempFolder;

namespace {

// Argon2id at 64 KiB and one pass: the tests exercise the vault, not the cost of its key.
constexpr KdfParams kFastKdf{.m_kib = 64, .t = 1, .p = 1};
const std::string kPassphrase = "correct horse battery";
const std::string kWrongPassphrase = "incorrect horse battery";

SecretString secret(std::string_view text) {
  return SecretString(text);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

VaultFile header_of(const fs::path& path) {
  auto file = secrets::read_vault_file(read_file(path));
  EXPECT_TRUE(file) << "the vault file does not read: " << read_file(path);
  return file.value_or(VaultFile{});
}

std::vector<unsigned char> decoded(std::string_view base64) {
  return tolvar::base::text::base64_decode(base64).value_or(std::vector<unsigned char>{});
}

std::string encoded(const std::vector<unsigned char>& bytes) {
  return tolvar::base::text::base64_encode(bytes);
}

/// The entries' names in the folder, sorted: what a write left behind.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using tolvar::testing::mode_of;

/// The secret stored under `name` as text; nullopt when nothing is stored or the read fails.
std::optional<std::string> text_of(PassphraseVault& vault, std::string_view name) {
  auto got = vault.get(name);
  EXPECT_TRUE(got) << "get(" << name << ") failed: " << (got ? "" : render_secret_error(got.error()));
  if (!got || !*got) return std::nullopt;
  return std::string((*got)->view());
}

SecretStoreError backend_error(std::string message) {
  return SecretStoreError::backend(std::move(message));
}

const SecretStoreError kWrongPassphraseError =
    backend_error("wrong passphrase (or the vault file was modified)");
const SecretStoreError kDamaged = backend_error("vault file is damaged");

class VaultTest : public ::testing::Test {
 protected:
  fs::path vault_path() const { return folder.path() / "secrets.vault"; }

  std::shared_ptr<PassphraseVault> locked_vault(KdfParams kdf = kFastKdf) const {
    return std::make_shared<PassphraseVault>(vault_path(), kdf);
  }

  /// A vault unlocked with kPassphrase (created with kFastKdf when there is no file yet).
  std::shared_ptr<PassphraseVault> unlocked_vault() const {
    auto vault = locked_vault();
    auto unlocked = vault->unlock_vault_with(secret(kPassphrase));
    EXPECT_TRUE(unlocked) << render_secret_error(unlocked.error());
    return vault;
  }

  TempFolder folder;
};

TEST_F(VaultTest, IsCreatedByTheFirstUnlockAndThenOpened) {
  auto vault = locked_vault();
  EXPECT_EQ(vault->vault_state(), VaultState::New);
  EXPECT_EQ(vault->backend_name(), "passphrase-vault");
  ASSERT_THAT(vault->unlock_vault_with(secret(kPassphrase)), IsOk());
  EXPECT_EQ(vault->vault_state(), VaultState::Unlocked);

  const VaultFile file = header_of(vault_path());
  EXPECT_EQ(file.v, 1u);
  EXPECT_EQ(file.kdf, "argon2id");
  EXPECT_EQ((KdfParams{file.m_kib, file.t, file.p}), kFastKdf);
  EXPECT_EQ(decoded(file.salt).size(), 16u);
  EXPECT_EQ(decoded(file.nonce).size(), 24u);
  // "{}" and the tag.
  EXPECT_EQ(decoded(file.ct).size(), 2u + 16u);
  EXPECT_EQ(mode_of(vault_path()), 0600u);
  EXPECT_THAT(folder_entries(folder.path()), ::testing::ElementsAre("secrets.vault"));

  auto reopened = locked_vault(secrets::kNewVaultKdf);
  EXPECT_EQ(reopened->vault_state(), VaultState::Locked);
  ASSERT_THAT(reopened->unlock_vault_with(secret(kPassphrase)), IsOk());
  EXPECT_EQ(text_of(*reopened, "provider:openai"), std::nullopt);
  // An opened vault keeps the parameters of its file, not the ones for new vaults.
  ASSERT_THAT(reopened->set("provider:openai", secret("sk-1")), IsOk());
  const VaultFile rewritten = header_of(vault_path());
  EXPECT_EQ((KdfParams{rewritten.m_kib, rewritten.t, rewritten.p}), kFastKdf);
  EXPECT_EQ(rewritten.salt, file.salt);
}

TEST_F(VaultTest, ANewVaultNeedsAPassphraseOfEightCharacters) {
  struct Case {
    std::string passphrase;
    bool enough;
  };
  const Case cases[] = {
      {"1234567", false},
      {"12345678", true},
      // Characters are counted, not bytes.
      {"\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc", false},
      {"\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc\u00fc", true},
      {"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600", false},
      // Taken as typed: white space counts.
      {"  abcd  ", true},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passphrase);
    fs::remove(vault_path());
    auto vault = locked_vault();
    auto unlocked = vault->unlock_vault_with(secret(c.passphrase));
    if (c.enough) {
      EXPECT_THAT(unlocked, IsOk());
      EXPECT_EQ(vault->vault_state(), VaultState::Unlocked);
      continue;
    }
    EXPECT_THAT(unlocked, HasError(backend_error("the passphrase needs at least 8 characters")));
    EXPECT_EQ(vault->vault_state(), VaultState::New);
    EXPECT_FALSE(fs::exists(vault_path()));
  }
}

// Before an unlock a vault file holds keys nobody can read yet; without a file there is no key to read
// and nowhere to store one until the user has chosen a passphrase.
TEST_F(VaultTest, IsLockedUntilUnlockedAndHoldsNothingBeforeItExists) {
  auto vault = locked_vault();
  EXPECT_THAT(vault->get("provider:openai"), IsOk());
  EXPECT_EQ(vault->get("provider:openai").value(), std::nullopt);
  EXPECT_THAT(vault->remove("provider:openai"), IsOk());
  EXPECT_THAT(
      vault->set("provider:openai", secret("sk-1")),
      HasError(SecretStoreError::unavailable("there is no key vault yet: choose a passphrase to create it")));
  EXPECT_FALSE(fs::exists(vault_path()));
  EXPECT_EQ(vault->vault_state(), VaultState::New);

  ASSERT_THAT(unlocked_vault()->set("provider:openai", secret("sk-1")), IsOk());
  const SecretStoreError locked = SecretStoreError::locked();
  EXPECT_THAT(vault->get("provider:openai"), HasError(locked));
  EXPECT_THAT(vault->set("provider:openai", secret("sk-2")), HasError(locked));
  EXPECT_THAT(vault->remove("provider:openai"), HasError(locked));
  EXPECT_EQ(render_secret_error(locked),
            "secret backend unavailable: the key vault is locked: enter its passphrase");
  EXPECT_EQ(vault->vault_state(), VaultState::Locked);
}

TEST_F(VaultTest, KeepsKeysAcrossOpeningsUntilRemoved) {
  auto vault = unlocked_vault();
  ASSERT_THAT(vault->set("provider:openai", secret("sk-openai-1")), IsOk());
  ASSERT_THAT(vault->set("provider:gemini", secret("gm-\u00e9\u00e8")), IsOk());
  ASSERT_THAT(vault->set("provider:openai", secret("sk-openai-2")), IsOk());
  EXPECT_EQ(text_of(*vault, "provider:openai"), "sk-openai-2");

  auto reopened = locked_vault();
  ASSERT_THAT(reopened->unlock_vault_with(secret(kPassphrase)), IsOk());
  EXPECT_EQ(text_of(*reopened, "provider:openai"), "sk-openai-2");
  EXPECT_EQ(text_of(*reopened, "provider:gemini"), "gm-\u00e9\u00e8");

  ASSERT_THAT(reopened->remove("provider:openai"), IsOk());
  EXPECT_EQ(text_of(*reopened, "provider:openai"), std::nullopt);
  // Removing a name that holds nothing succeeds, and still writes the file.
  const std::string before = header_of(vault_path()).nonce;
  ASSERT_THAT(reopened->remove("provider:anthropic"), IsOk());
  EXPECT_NE(header_of(vault_path()).nonce, before);

  auto third = locked_vault();
  ASSERT_THAT(third->unlock_vault_with(secret(kPassphrase)), IsOk());
  EXPECT_EQ(text_of(*third, "provider:openai"), std::nullopt);
  EXPECT_EQ(text_of(*third, "provider:gemini"), "gm-\u00e9\u00e8");
}

TEST_F(VaultTest, EveryWriteKeepsTheSaltAndDrawsANewNonce) {
  auto vault = unlocked_vault();
  ASSERT_THAT(vault->set("provider:openai", secret("sk-same")), IsOk());
  const VaultFile first = header_of(vault_path());
  ASSERT_THAT(vault->set("provider:openai", secret("sk-same")), IsOk());
  const VaultFile second = header_of(vault_path());
  EXPECT_EQ(second.salt, first.salt);
  EXPECT_NE(second.nonce, first.nonce);
  EXPECT_NE(second.ct, first.ct);
}

TEST_F(VaultTest, AWrongPassphraseChangesNothing) {
  auto writer = unlocked_vault();
  ASSERT_THAT(writer->set("provider:openai", secret("sk-kept")), IsOk());

  auto locked = locked_vault();
  EXPECT_THAT(locked->unlock_vault_with(secret(kWrongPassphrase)), HasError(kWrongPassphraseError));
  EXPECT_EQ(locked->vault_state(), VaultState::Locked);

  EXPECT_THAT(writer->unlock_vault_with(secret(kWrongPassphrase)), HasError(kWrongPassphraseError));
  EXPECT_EQ(writer->vault_state(), VaultState::Unlocked);
  EXPECT_EQ(text_of(*writer, "provider:openai"), "sk-kept");
}

TEST_F(VaultTest, UnlockingAgainReadsTheFileAgain) {
  auto first = unlocked_vault();
  auto second = unlocked_vault();
  ASSERT_THAT(second->set("provider:anthropic", secret("sk-ant-1")), IsOk());
  EXPECT_EQ(text_of(*first, "provider:anthropic"), std::nullopt);
  ASSERT_THAT(first->unlock_vault_with(secret(kPassphrase)), IsOk());
  EXPECT_EQ(text_of(*first, "provider:anthropic"), "sk-ant-1");
}

// Every part of the file is covered: the header fields through the associated data or their checks,
// the nonce and the ciphertext through the tag, the JSON through its reader.
TEST_F(VaultTest, RefusesATamperedFile) {
  using Edit = std::function<void(VaultFile&)>;
  using TextEdit = std::function<std::string(const std::string&)>;
  auto flip_byte = [](std::string& base64, std::size_t (*at)(std::size_t)) {
    std::vector<unsigned char> bytes = decoded(base64);
    bytes[at(bytes.size())] ^= 0x01;
    base64 = encoded(bytes);
  };
  auto resized = [](std::string& base64, std::size_t size) {
    std::vector<unsigned char> bytes = decoded(base64);
    bytes.resize(size, 0x5a);
    base64 = encoded(bytes);
  };
  auto unpadded = [](std::string& base64) {
    while (!base64.empty() && base64.back() == '=')
      base64.pop_back();
  };
  struct Case {
    std::string_view what;
    Edit edit;
    TextEdit text_edit;
    std::optional<SecretStoreError> error;  // nullopt: the file still opens
  };
  const std::vector<Case> cases = {
      {"version 2", [](VaultFile& f) { f.v = 2; }, {}, backend_error("unsupported vault format v2 argon2id")},
      {"version 0", [](VaultFile& f) { f.v = 0; }, {}, backend_error("unsupported vault format v0 argon2id")},
      {"kdf in capitals",
       [](VaultFile& f) { f.kdf = "Argon2id"; },
       {},
       backend_error("unsupported vault format v1 Argon2id")},
      {"kdf argon2i",
       [](VaultFile& f) { f.kdf = "argon2i"; },
       {},
       backend_error("unsupported vault format v1 argon2i")},
      {"m_kib", [](VaultFile& f) { f.m_kib = 128; }, {}, kWrongPassphraseError},
      {"t", [](VaultFile& f) { f.t = 2; }, {}, kWrongPassphraseError},
      {"p", [](VaultFile& f) { f.p = 2; }, {}, kWrongPassphraseError},
      {"salt replaced",
       [&](VaultFile& f) { flip_byte(f.salt, [](std::size_t) -> std::size_t { return 0; }); },
       {},
       kWrongPassphraseError},
      {"salt longer", [&](VaultFile& f) { resized(f.salt, 24); }, {}, kWrongPassphraseError},
      {"salt of 4 bytes",
       [&](VaultFile& f) { resized(f.salt, 4); },
       {},
       backend_error("kdf: Salt is too short")},
      {"salt unpadded", [&](VaultFile& f) { unpadded(f.salt); }, {}, kDamaged},
      // "AB==" leaves a set bit after the one byte it holds.
      {"salt with stray bits", [](VaultFile& f) { f.salt = "AB=="; }, {}, kDamaged},
      {"salt not Base64", [](VaultFile& f) { f.salt = "!!!!"; }, {}, kDamaged},
      {"nonce replaced",
       [&](VaultFile& f) { flip_byte(f.nonce, [](std::size_t) -> std::size_t { return 5; }); },
       {},
       kWrongPassphraseError},
      {"nonce of 23 bytes", [&](VaultFile& f) { resized(f.nonce, 23); }, {}, kDamaged},
      {"nonce of 25 bytes", [&](VaultFile& f) { resized(f.nonce, 25); }, {}, kDamaged},
      {"nonce unpadded", [&](VaultFile& f) { resized(f.nonce, 23), unpadded(f.nonce); }, {}, kDamaged},
      {"nonce with white space", [](VaultFile& f) { f.nonce.insert(4, " "); }, {}, kDamaged},
      {"ciphertext byte",
       [&](VaultFile& f) { flip_byte(f.ct, [](std::size_t) -> std::size_t { return 0; }); },
       {},
       kWrongPassphraseError},
      {"tag byte",
       [&](VaultFile& f) { flip_byte(f.ct, [](std::size_t n) { return n - 1; }); },
       {},
       kWrongPassphraseError},
      {"ciphertext truncated",
       [&](VaultFile& f) { resized(f.ct, decoded(f.ct).size() - 1); },
       {},
       kWrongPassphraseError},
      {"ciphertext extended",
       [&](VaultFile& f) { resized(f.ct, decoded(f.ct).size() + 1); },
       {},
       kWrongPassphraseError},
      {"ciphertext shorter than a tag", [&](VaultFile& f) { resized(f.ct, 15); }, {}, kWrongPassphraseError},
      {"ciphertext empty", [](VaultFile& f) { f.ct = ""; }, {}, kWrongPassphraseError},
      {"ciphertext unpadded", [&](VaultFile& f) { resized(f.ct, 19), unpadded(f.ct); }, {}, kDamaged},
      // Parameters a hostile file could use to hold the machine before the tag is ever checked.
      {"memory of 4 TiB",
       [](VaultFile& f) { f.m_kib = 4294967295u; },
       {},
       backend_error("kdf params: memory cost is too large")},
      {"4 billion passes",
       [](VaultFile& f) { f.t = 4294967295u; },
       {},
       backend_error("kdf params: time cost is too large")},
      {"1 GiB for 5 passes",
       [](VaultFile& f) { f.m_kib = 1u << 20, f.t = 5; },
       {},
       backend_error("kdf params: time cost is too large")},
      {"64 lanes",
       [](VaultFile& f) { f.m_kib = 65536, f.p = 64; },
       {},
       backend_error("kdf params: too many threads")},
      {"2^24 lanes",
       [](VaultFile& f) { f.m_kib = 4294967295u, f.p = 1u << 24; },
       {},
       backend_error("kdf params: too many threads")},
      {"no memory",
       [](VaultFile& f) { f.m_kib = 0; },
       {},
       backend_error("kdf params: memory cost is too small")},
      {"less than 8 KiB a lane",
       [](VaultFile& f) { f.m_kib = 15, f.p = 2; },
       {},
       backend_error("kdf params: memory cost is too small")},
      {"no passes", [](VaultFile& f) { f.t = 0; }, {}, backend_error("kdf params: time cost is too small")},
      {"no lanes", [](VaultFile& f) { f.p = 0; }, {}, backend_error("kdf params: not enough threads")},
      // The text itself.
      {"empty file",
       {},
       [](const std::string&) { return std::string(); },
       backend_error("vault file is damaged: EOF while parsing a value at line 1 column 0")},
      {"cut short",
       {},
       [](const std::string& t) { return t.substr(0, t.size() - 1); },
       backend_error("vault file is damaged: EOF while parsing an object at line 10 column 0")},
      {"extended",
       {},
       [](const std::string& t) { return t + "x"; },
       backend_error("vault file is damaged: trailing characters at line 10 column 2")},
      {"a second object",
       {},
       [](const std::string& t) { return t + "{}"; },
       backend_error("vault file is damaged: trailing characters at line 10 column 2")},
      {"white space after", {}, [](const std::string& t) { return t + "\n\t "; }, std::nullopt},
      {"an unknown field",
       {},
       [](const std::string& t) { return "{\n  \"comment\": [1, {\"x\": null}],\n" + t.substr(2); },
       std::nullopt},
      {"a field twice",
       {},
       [](const std::string& t) { return "{\n  \"t\": 1,\n" + t.substr(2); },
       backend_error("vault file is damaged: duplicate field `t` at line 6 column 5")},
      {"a field missing",
       {},
       [](const std::string& t) { return t.substr(0, t.rfind(",\n  \"ct\"")) + "\n}"; },
       backend_error("vault file is damaged: missing field `ct` at line 9 column 1")},
      {"a number beyond 32 bits",
       {},
       [](const std::string& t) { return "{\n  \"m_kib\": 4294967296," + t.substr(1); },
       backend_error(
           "vault file is damaged: invalid value: integer `4294967296`, expected u32 at line 2 column 21")},
      {"a number as text",
       {},
       [](const std::string& t) { return "{\n  \"p\": \"1\"," + t.substr(1); },
       backend_error("vault file is damaged: invalid type: string \"1\", expected u32 at line 2 column 10")},
      {"not an object",
       {},
       [](const std::string&) { return std::string("[]"); },
       backend_error(
           "vault file is damaged: invalid length 0, expected struct VaultFile with 8 elements at line 1 "
           "column 2")},
  };

  auto writer = unlocked_vault();
  ASSERT_THAT(writer->set("provider:openai", secret("sk-openai")), IsOk());
  const std::string original = read_file(vault_path());
  ASSERT_THAT(locked_vault()->unlock_vault_with(secret(kWrongPassphrase)), HasError(kWrongPassphraseError));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string tampered;
    if (c.edit) {
      VaultFile file = header_of(vault_path());
      c.edit(file);
      tampered = secrets::vault_file_text(file);
    } else {
      tampered = c.text_edit(original);
    }
    write_file(vault_path(), tampered);
    auto vault = locked_vault();
    auto unlocked = vault->unlock_vault_with(secret(kPassphrase));
    if (c.error) {
      EXPECT_THAT(unlocked, HasError(*c.error));
      EXPECT_EQ(vault->vault_state(), VaultState::Locked);
    } else {
      EXPECT_THAT(unlocked, IsOk());
      EXPECT_EQ(text_of(*vault, "provider:openai"), "sk-openai");
    }
    write_file(vault_path(), original);
  }
}

// A file whose tag is right but whose sealed text is not an object of strings, as a writer with the key
// but another idea of the format would leave it.
TEST_F(VaultTest, RefusesSealedContentThatIsNotAnObjectOfStrings) {
  struct Case {
    std::string_view plaintext;
    bool opens;
    std::optional<std::string> openai{};
  };
  const Case cases[] = {
      {R"({"provider:openai":"sk-1"})", true, "sk-1"},
      {R"( { "provider:openai" : "sk-\u00e9\n" } )", true, "sk-\u00e9\n"},
      {R"({})", true},
      {R"([])", false},
      {R"("sk-1")", false},
      {R"({"provider:openai":1})", false},
      {R"({"provider:openai":null})", false},
      {R"({"provider:openai":"sk-1"} {})", false},
      {R"({"provider:openai":"sk-1")", false},
      {"", false},
  };
  auto writer = unlocked_vault();
  const VaultFile created = header_of(vault_path());
  const std::vector<unsigned char> salt = decoded(created.salt);
  auto key = secrets::derive_vault_key(secret(kPassphrase), salt, kFastKdf);
  ASSERT_THAT(key, IsOk());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plaintext);
    VaultFile file = created;
    std::vector<unsigned char> nonce(24, 7);
    file.nonce = encoded(nonce);
    auto sealed = secrets::seal(secret(c.plaintext), nonce, secrets::vault_aad(file), *key);
    ASSERT_TRUE(sealed);
    file.ct = encoded(*sealed);
    write_file(vault_path(), secrets::vault_file_text(file));
    auto vault = locked_vault();
    auto unlocked = vault->unlock_vault_with(secret(kPassphrase));
    if (!c.opens) {
      EXPECT_THAT(unlocked, HasError(backend_error("vault content is damaged")));
      continue;
    }
    ASSERT_THAT(unlocked, IsOk());
    EXPECT_EQ(text_of(*vault, "provider:openai"), c.openai);
  }
}

TEST_F(VaultTest, AFileThatCannotBeReadIsUnavailable) {
  auto writer = unlocked_vault();
  const fs::path real = folder.path() / "real.vault";
  fs::rename(vault_path(), real);

  // A link at the vault's name is not followed, wherever it points.
  fs::create_symlink(real, vault_path());
  auto linked = locked_vault();
  EXPECT_EQ(linked->vault_state(), VaultState::Locked);
  EXPECT_THAT(
      linked->unlock_vault_with(secret(kPassphrase)),
      HasError(SecretStoreError::unavailable("vault: Too many levels of symbolic links (os error 40)")));
  fs::remove(vault_path());

  // The size is checked before the file is read into memory.
  write_file(vault_path(), std::string(secrets::kMaxVaultFileBytes + 1, ' '));
  EXPECT_THAT(locked_vault()->unlock_vault_with(secret(kPassphrase)),
              HasError(SecretStoreError::unavailable("vault: the file is larger than 16 MiB")));
}

TEST_F(VaultTest, IsNewWhileTheFileIsMissingOrAFolder) {
  auto writer = unlocked_vault();
  auto other = locked_vault();
  EXPECT_EQ(other->vault_state(), VaultState::Locked);
  fs::remove(vault_path());
  EXPECT_EQ(other->vault_state(), VaultState::New);
  EXPECT_EQ(writer->vault_state(), VaultState::Unlocked);

  fs::create_directory(vault_path());
  EXPECT_EQ(other->vault_state(), VaultState::New);
  EXPECT_THAT(other->unlock_vault_with(secret(kPassphrase)),
              HasError(backend_error("vault write: File exists (os error 17)")));
  EXPECT_EQ(other->vault_state(), VaultState::New);
  EXPECT_THAT(folder_entries(folder.path()), ::testing::ElementsAre("secrets.vault"));
}

TEST_F(VaultTest, AVaultDeletedWhileUnlockedIsWrittenAgain) {
  auto vault = unlocked_vault();
  ASSERT_THAT(vault->set("provider:openai", secret("sk-1")), IsOk());
  fs::remove(vault_path());
  EXPECT_EQ(vault->vault_state(), VaultState::Unlocked);
  ASSERT_THAT(vault->set("provider:gemini", secret("gm-1")), IsOk());

  auto reopened = locked_vault();
  ASSERT_THAT(reopened->unlock_vault_with(secret(kPassphrase)), IsOk());
  EXPECT_EQ(text_of(*reopened, "provider:openai"), "sk-1");
  EXPECT_EQ(text_of(*reopened, "provider:gemini"), "gm-1");
}

TEST_F(VaultTest, AFailedWriteLeavesFileAndKeysAsTheyWere) {
  auto vault = unlocked_vault();
  ASSERT_THAT(vault->set("provider:openai", secret("sk-1")), IsOk());
  const std::string before = read_file(vault_path());

  // The rename over the vault fails: a folder took its place.
  fs::rename(vault_path(), folder.path() / "saved");
  fs::create_directory(vault_path());
  EXPECT_THAT(vault->set("provider:openai", secret("sk-2")),
              HasError(backend_error("vault write: Is a directory (os error 21)")));
  EXPECT_EQ(text_of(*vault, "provider:openai"), "sk-1");
  // Its temporary file went with the failure.
  EXPECT_THAT(folder_entries(folder.path()), ::testing::ElementsAre("saved", "secrets.vault"));
  fs::remove(vault_path());
  fs::rename(folder.path() / "saved", vault_path());
  EXPECT_EQ(read_file(vault_path()), before);

  // The folder cannot be made: the system's text alone.
  write_file(folder.path() / "file", "x");
  PassphraseVault nested(folder.path() / "file" / "secrets.vault", kFastKdf);
  EXPECT_THAT(nested.unlock_vault_with(secret(kPassphrase)),
              HasError(backend_error("Not a directory (os error 20)")));
}

TEST_F(VaultTest, FilesArePrivateWhateverTheUmask) {
  const mode_t saved = ::umask(0);
  auto vault = unlocked_vault();
  ASSERT_THAT(vault->set("provider:openai", secret("sk-1")), IsOk());
  ::umask(saved);
  EXPECT_EQ(mode_of(vault_path()), 0600u);
}

TEST_F(VaultTest, TwoWritersLoseNoKey) {
  constexpr int kThreads = 4;
  constexpr int kKeysPerThread = 8;
  // Two objects, as two instances of the program would hold them, each used by two threads.
  std::shared_ptr<PassphraseVault> vaults[] = {unlocked_vault(), unlocked_vault()};
  std::barrier start(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int k = 0; k < kKeysPerThread; ++k) {
        auto stored =
            vaults[t % 2]->set(fmt::format("key-{}-{}", t, k), secret(fmt::format("value-{}-{}", t, k)));
        EXPECT_TRUE(stored) << render_secret_error(stored.error());
      }
    });
  }
  threads.clear();

  auto reader = locked_vault();
  ASSERT_THAT(reader->unlock_vault_with(secret(kPassphrase)), IsOk());
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeysPerThread; ++k)
      EXPECT_EQ(text_of(*reader, fmt::format("key-{}-{}", t, k)), fmt::format("value-{}-{}", t, k));
  }
  EXPECT_THAT(folder_entries(folder.path()), ::testing::ElementsAre("secrets.vault"));
}

TEST_F(VaultTest, TwoCreatorsMakeOneVault) {
  const std::string passphrases[] = {"first passphrase", "second passphrase"};
  std::shared_ptr<PassphraseVault> vaults[] = {locked_vault(), locked_vault()};
  std::optional<std::expected<void, SecretStoreError>> results[2];
  std::barrier start(2);
  {
    std::jthread threads[] = {
        std::jthread([&] {
          start.arrive_and_wait(), results[0] = vaults[0]->unlock_vault_with(secret(passphrases[0]));
        }),
        std::jthread([&] {
          start.arrive_and_wait(), results[1] = vaults[1]->unlock_vault_with(secret(passphrases[1]));
        }),
    };
  }
  ASSERT_TRUE(results[0] && results[1]);
  // One made the vault. The other found it made, before creating (and then tried to open it with its
  // own passphrase) or at the very end, and never replaced it.
  ASSERT_NE(results[0]->has_value(), results[1]->has_value());
  const int winner = results[0]->has_value() ? 0 : 1;
  EXPECT_THAT(*results[1 - winner], ::testing::AnyOf(HasError(backend_error("a vault already exists")),
                                                     HasError(kWrongPassphraseError)));
  EXPECT_EQ(vaults[1 - winner]->vault_state(), VaultState::Locked);
  EXPECT_THAT(locked_vault()->unlock_vault_with(secret(passphrases[winner])), IsOk());
}

// --- The same file through an independent implementation ------------------------------------------

/// testing/vault_peer.py under Debian's Python, which has python3-nacl and python3-argon2.
tolvar::testing::CommandResult run_peer(std::vector<std::string> args, std::string_view input) {
  const char* source = std::getenv("TOLVAR_SOURCE_DIR");
  const fs::path script = fs::path(source != nullptr ? source : "..") / "testing" / "vault_peer.py";
  args.insert(args.begin(), {"/usr/bin/python3", script.string()});
  return tolvar::testing::run_command(args, input);
}

TEST_F(VaultTest, ItsFilesDecryptWithAnotherImplementation) {
  struct Case {
    std::string_view what;
    KdfParams kdf;
  };
  const Case cases[] = {{"small parameters", kFastKdf},
                        {"the parameters of new vaults", secrets::kNewVaultKdf}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(vault_path());
    auto vault = locked_vault(c.kdf);
    ASSERT_THAT(vault->unlock_vault_with(secret(kPassphrase)), IsOk());
    auto empty = run_peer({"read", vault_path().string()}, kPassphrase);
    ASSERT_EQ(empty.exit_code, 0) << empty.err;
    EXPECT_EQ(empty.out, "{}");

    ASSERT_THAT(vault->set("provider:openai", secret("sk-proj-\"quoted\" \\ \u00e9\U0001F600\t")), IsOk());
    ASSERT_THAT(vault->set("provider:anthropic", secret("sk-ant-1")), IsOk());
    auto read = run_peer({"read", vault_path().string()}, kPassphrase);
    ASSERT_EQ(read.exit_code, 0) << read.err;
    // Compact, names in byte order, only what JSON requires escaped.
    EXPECT_EQ(read.out,
              "{\"provider:anthropic\":\"sk-ant-1\","
              "\"provider:openai\":\"sk-proj-\\\"quoted\\\" \\\\ \u00e9\U0001F600\\t\"}");
  }
}

TEST_F(VaultTest, OpensAFileOfAnotherImplementationAndKeepsItsParameters) {
  // Two lanes and a 24-byte salt, which this program never chooses itself; the peer writes the secrets
  // with \u escapes.
  auto written = run_peer({"write", vault_path().string(), "256", "2", "2", "24"},
                          kPassphrase + "\n" + R"({"provider:openai": "sk-é😀", "provider:gemini": "gm-1"})");
  ASSERT_EQ(written.exit_code, 0) << written.err;
  const VaultFile before = header_of(vault_path());

  auto vault = locked_vault();
  EXPECT_EQ(vault->vault_state(), VaultState::Locked);
  EXPECT_THAT(vault->unlock_vault_with(secret(kWrongPassphrase)), HasError(kWrongPassphraseError));
  ASSERT_THAT(vault->unlock_vault_with(secret(kPassphrase)), IsOk());
  EXPECT_EQ(text_of(*vault, "provider:openai"), "sk-\u00e9\U0001F600");
  EXPECT_EQ(text_of(*vault, "provider:gemini"), "gm-1");

  ASSERT_THAT(vault->set("provider:ollama", secret("ol-1")), IsOk());
  const VaultFile after = header_of(vault_path());
  EXPECT_EQ((KdfParams{after.m_kib, after.t, after.p}), (KdfParams{256, 2, 2}));
  EXPECT_EQ(after.salt, before.salt);
  auto read = run_peer({"read", vault_path().string()}, kPassphrase);
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out,
            "{\"provider:gemini\":\"gm-1\",\"provider:ollama\":\"ol-1\",\"provider:openai\":\"sk-"
            "\u00e9\U0001F600\"}");
}

}  // namespace
