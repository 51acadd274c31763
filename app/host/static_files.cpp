#include "app/host/static_files.h"

#include <array>
#include <cstdint>

#include <brotli/decode.h>

#include "app/host/app_config.h"

namespace tolvar::app::host {

const StaticFile* find_static_file(const StaticFiles& files, std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const StaticFile& file : files.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

std::optional<std::string> decode_brotli(std::string_view stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string plain;
  plain.reserve(stored.size());
  std::array<std::uint8_t, 4096> window{};
  auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t available_in = stored.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = window.data();
    std::size_t available_out = window.size();
    result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    plain.append(reinterpret_cast<const char*>(window.data()), window.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // NEEDS_MORE_INPUT with all input used means the stream was cut short; bytes after the end of the
  // stream mean it is not one whole stream. Either way the file is not served in part.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return plain;
}

std::string page_policy(std::span<const std::string> script_sources) {
  std::string policy(kPagePolicyHead);
  for (const std::string& source : script_sources) {
    policy += ' ';
    policy += source;
  }
  policy += kPagePolicyTail;
  return policy;
}

}  // namespace tolvar::app::host
