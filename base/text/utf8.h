#pragma once
// UTF-8 validation and lossy decoding.
//
// Lossy decoding replaces every maximal subpart of an ill-formed sequence with one U+FFFD, the
// practice that Unicode recommends and that WHATWG decoders, ICU and Python's errors="replace" follow:
// a byte that cannot start a sequence is one U+FFFD; a sequence that starts well but breaks off is one
// U+FFFD for the bytes read so far, and the byte that broke it is looked at again as a new start.

#include <optional>
#include <string>
#include <string_view>

namespace tolvar::base::text {

/// The UTF-8 bytes of U+FFFD REPLACEMENT CHARACTER.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

/// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

/// The character when `bytes` is exactly one well-formed UTF-8 character; none otherwise (empty, several
/// characters, or ill-formed bytes).
[[nodiscard]] std::optional<char32_t> single_scalar(std::string_view bytes);

/// Appends the UTF-8 form of the scalar value `c` (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t c);

/// Appends `bytes` to `out` as UTF-8 text, each maximal ill-formed subpart replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);

/// `bytes` as UTF-8 text, each maximal ill-formed subpart replaced by U+FFFD. Never fails.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

/// Lossy decoding of a byte stream that arrives in chunks cut anywhere, even inside a character.
///
/// An incomplete sequence at the end of a chunk is held back and completed by the next chunk, so the
/// concatenated output of decode() calls followed by finish() equals decode_utf8_lossy() of all bytes at
/// once. One decoder serves one stream; it is not thread-safe.
class Utf8StreamDecoder {
 public:
  /// Appends the text of `chunk` to `out`, holding back an incomplete sequence at its end.
  void decode(std::string_view chunk, std::string& out);
  /// Ends the stream: a held-back incomplete sequence becomes U+FFFD. The decoder can then start anew.
  void finish(std::string& out);

  [[nodiscard]] std::string decode(std::string_view chunk) {
    std::string out;
    decode(chunk, out);
    return out;
  }
  [[nodiscard]] std::string finish() {
    std::string out;
    finish(out);
    return out;
  }

  /// True while bytes of an incomplete sequence are held back.
  bool has_pending() const { return !m_pending.empty(); }

 private:
  std::string m_pending;  // a well-formed start of a sequence, at most 3 bytes
};

}  // namespace tolvar::base::text
