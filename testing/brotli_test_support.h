#pragma once
// Brotli streams made with the reference encoder, as the build will store the front end's files; for
// the tests and the probe.

#include <brotli/encode.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvar::testing {

/// One complete Brotli stream of `plain` (default quality, 22-bit window).
inline std::string brotli_compress(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

}  // namespace tolvar::testing
