/*
 * Answers page requests from a table held in memory. serve() looks the path up, then picks one of
 * three bodies: the stored bytes, the decoded bytes of a Brotli entry, or a short 404 text.
 * Decoded bytes, and failed decodes too, are kept in m_plain, which serve() reads and fills
 * without a lock, so calls must stay on one thread.
 */
#include "app/host/static_files.h"

#include <array>
#include <cstdint>
#include <utility>

#include <brotli/decode.h>

#include "app/host/app_config.h"

namespace tolvar::app::host {

// Returns a pointer into `files`, valid while its vector is unchanged. With two entries of one
// path, the first wins.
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
  // The decoder advances next_in and lowers available_in itself, so only the output side is reset
  // on each pass. All input is given up front, so any result other than NEEDS_MORE_OUTPUT is
  // final.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = window.data();
    std::size_t available_out = window.size();
    result =
        BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_out is what the pass left unused: with 1000 of 4096 bytes left, 3096 are appended.
    plain.append(reinterpret_cast<const char*>(window.data()), window.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // NEEDS_MORE_INPUT with all input used means the stream was cut short; bytes after the end of the
  // stream mean it is not one whole stream. Either way the file is not served in part.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return plain;
}

// Each source follows the head after one space, so the head must end inside script-src and the
// tail must begin by closing that directive.
std::string page_policy(std::span<const std::string> script_sources) {
  std::string policy(kPagePolicyHead);
  for (const std::string& source : script_sources) {
    policy += ' ';
    policy += source;
  }
  policy += kPagePolicyTail;
  return policy;
}

FileServer::FileServer(StaticFiles files)
    : m_files(std::move(files)), m_policy(page_policy(m_files.script_sources)) {}

GBytes* FileServer::plain_bytes(const StaticFile& file) {
  // A null entry counts as found, so a damaged stream is decoded once and not again on each
  // request. Entries are never erased, which keeps the returned pointer good for the server's
  // lifetime.
  auto found = m_plain.find(file.path);
  if (found == m_plain.end()) {
    base::glib::Owned<GBytes> plain;
    if (std::optional<std::string> decoded = decode_brotli(file.bytes))
      plain = base::glib::bytes_taking(std::move(*decoded));
    found = m_plain.emplace(file.path, std::move(plain)).first;
  }
  return found->second.get();
}

void FileServer::serve(SoupServerMessage* message, std::string_view path) {
  const StaticFile* file = find_static_file(m_files, path);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  GBytes* plain = nullptr;
  if (file != nullptr && file->stored_as == StoredAs::Brotli) {
    SoupMessageHeaders* request = soup_server_message_get_request_headers(message);
    const char* accepted = soup_message_headers_get_list(request, "Accept-Encoding");
    // Set before the encoding is chosen, so a cache sees it on both forms of the file.
    soup_message_headers_replace(headers, "Vary", "Accept-Encoding");
    if (accepted != nullptr && soup_header_contains(accepted, "br")) {
      soup_message_headers_replace(headers, "Content-Encoding", "br");
    } else {
      // A damaged stream answers like a missing file, never with part of it.
      plain = plain_bytes(*file);
      // Clearing `file` sends the request into the 404 branch below.
      if (plain == nullptr) file = nullptr;
    }
  }
  if (file == nullptr) {
    soup_message_headers_remove(headers, "Content-Encoding");
    soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
    soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, "not found", 9);
    return;
  }
  soup_message_headers_replace(headers, "Content-Security-Policy", m_policy.c_str());
  soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
  if (plain != nullptr) {
    // The decoded file is shared with the response, not copied into it.
    soup_message_headers_replace(headers, "Content-Type", file->media_type.c_str());
    soup_message_body_append_bytes(soup_server_message_get_response_body(message), plain);
    return;
  }
  soup_server_message_set_response(message, file->media_type.c_str(), SOUP_MEMORY_COPY, file->bytes.data(),
                                   file->bytes.size());
}

}  // namespace tolvar::app::host
