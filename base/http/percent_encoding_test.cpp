/*
 * Compares percent_encode with exact expected outputs for both pieces, from URL delimiters to raw
 * bytes and empty text.
 */
#include "base/http/percent_encoding.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using tolvar::base::http::percent_encode;
using tolvar::base::http::UrlPiece;

TEST(PercentEncode, KeepsEachPieceOnePiece) {
  struct Case {
    std::string text;
    UrlPiece piece;
    std::string encoded;
  };
  // Input that already looks encoded is encoded again: the '%' of "%2F" becomes "%25". The
  // explicit length 4 keeps the leading NUL, at which a plain literal would end.
  const Case cases[] = {
      {"gemini-2.5-flash_x~1", UrlPiece::PathSegment, "gemini-2.5-flash_x~1"},
      {"../../v1/files?key=1#x", UrlPiece::PathSegment, "..%2F..%2Fv1%2Ffiles%3Fkey%3D1%23x"},
      {"a b%2F:c", UrlPiece::PathSegment, "a%20b%252F%3Ac"},
      {std::string("\0\xC3\xA9\x7F", 4), UrlPiece::PathSegment, "%00%C3%A9%7F"},
      {"", UrlPiece::PathSegment, ""},
      {"gen 1/x*~", UrlPiece::FormValue, "gen+1%2Fx*%7E"},
      {"a&b=c+d", UrlPiece::FormValue, "a%26b%3Dc%2Bd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_encode(c.text, c.piece), c.encoded);
  }
}

}  // namespace
