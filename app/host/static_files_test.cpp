/*
 * Checks the parts of the static file code that need no server: decoding, path lookup and the
 * policy text. Decoding runs on streams the test compresses itself, so the expected text is known
 * exactly.
 */
#include "app/host/static_files.h"

#include "testing/brotli_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using tolvar::app::host::decode_brotli;
using tolvar::testing::brotli_compress;

TEST(StaticFiles, BrotliStreamsDecodeWholeOrNotAtAll) {
  // Larger than the decoder's 4096-byte windows, and not too regular, so the output spans many.
  std::string plain;
  // Gives "0,7919,5831,3743,": the numbers jump about, and repeat only after 10007 steps. The
  // largest product, 19999 * 7919, still fits in a 32-bit int.
  for (int i = 0; i < 20000; ++i)
    plain += std::to_string(i * 7919 % 10007) + ",";
  const std::string stored = brotli_compress(plain);
  ASSERT_LT(stored.size(), plain.size());

  EXPECT_EQ(decode_brotli(stored), plain);
  // An empty file still has a stream of its own and decodes to an empty string, while empty input
  // two lines below is no stream at all.
  EXPECT_EQ(decode_brotli(brotli_compress("")), "");
  EXPECT_EQ(decode_brotli(stored.substr(0, stored.size() - 1)), std::nullopt) << "cut short";
  // Here the decoder itself succeeds; the one byte left in available_in causes the refusal.
  EXPECT_EQ(decode_brotli(stored + "x"), std::nullopt) << "bytes after the stream";
  EXPECT_EQ(decode_brotli(""), std::nullopt);
  EXPECT_EQ(decode_brotli(plain), std::nullopt) << "not Brotli at all";
}

TEST(StaticFiles, FilesAreFoundByTheirExactPath) {
  tolvar::app::host::StaticFiles files{
      .files = {{.path = "/index.html", .bytes = "page"}, {.path = "/assets/a.js", .bytes = "script"}}};
  struct Case {
    std::string_view path;
    const char* bytes;
  };
  // A null `bytes` marks a path that must not be found: no leading slash, other case, trailing
  // slash, or empty.
  const Case cases[] = {{"/", "page"},
                        {"/index.html", "page"},
                        {"/assets/a.js", "script"},
                        {"index.html", nullptr},
                        {"/assets/A.js", nullptr},
                        {"/assets/a.js/", nullptr},
                        {"", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto* file = tolvar::app::host::find_static_file(files, c.path);
    if (c.bytes == nullptr) {
      EXPECT_EQ(file, nullptr);
    } else {
      // ASSERT stops the test here, since the next line dereferences the pointer.
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->bytes, c.bytes);
    }
  }
}

TEST(StaticFiles, ThePagePolicyAllowsOnlyTheProgramsOwnSources) {
  EXPECT_EQ(
      tolvar::app::host::page_policy({}),
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
      "connect-src 'self'; frame-ancestors 'none'");
  // The match runs on into "; style-src" to prove that the sources land inside script-src, in the
  // order given.
  const std::vector<std::string> sources{"'sha256-AAAA'", "'sha256-BBBB'"};
  EXPECT_THAT(tolvar::app::host::page_policy(sources),
              ::testing::HasSubstr("script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; style-src"));
}

}  // namespace
