// embed_frontend: turns the front end's build output into a C++ source that holds it, so the program
// reads no front-end file from disk. Runs at build time.
//
//   embed_frontend <dist folder> <output .cpp>
//
// Every regular file below the folder becomes one entry of the table, keyed by its path from the folder
// with a leading "/" ("/index.html", "/assets/index-3f9a.js"), in byte order of the keys, stored as one
// Brotli stream (quality 11, 22-bit window). Each script also adds the "'sha256-…'" source of its plain
// bytes to the list that the page policy allows. The output is rewritten only when it changes, so an
// unchanged front end compiles nothing again.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  std::string plain;
};

std::string media_type_of(std::string_view key) {
  struct Known {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Known kKnown[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const Known& known : kKnown)
    if (key.ends_with(known.extension)) return std::string(known.type);
  return "application/octet-stream";
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string compress(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

std::string script_source(const std::string& plain) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  std::string base64(sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(base64.data(), base64.size(), digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  base64.resize(std::char_traits<char>::length(base64.c_str()));
  return "'sha256-" + base64 + "'";
}

// A C++ string literal of any bytes: three-digit octal escapes (which never swallow a following digit)
// for everything but printable ASCII (and "?", which could start a trigraph warning), split so no line
// grows long.
void write_literal(std::ostream& out, std::string_view bytes) {
  out << "\n      \"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out << "\"\n      \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out << escaped;
      column += 4;
    }
  }
  out << "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_frontend <dist folder> <output .cpp>\n");
    return 2;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "embed_frontend: libsodium did not start\n");
    return 1;
  }
  const fs::path dist = argv[1];
  std::vector<Entry> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dist, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file()) continue;
    Entry entry{.key = "/" + fs::relative(it->path(), dist).generic_string(), .plain = {}};
    if (!read_file(it->path(), entry.plain)) {
      std::fprintf(stderr, "embed_frontend: cannot read %s\n", it->path().c_str());
      return 1;
    }
    entries.push_back(std::move(entry));
  }
  if (error) {
    std::fprintf(stderr, "embed_frontend: cannot list %s: %s\n", dist.c_str(), error.message().c_str());
    return 1;
  }
  std::ranges::sort(entries, {}, &Entry::key);
  if (std::ranges::find(entries, "/index.html", &Entry::key) == entries.end()) {
    std::fprintf(stderr, "embed_frontend: %s has no index.html\n", dist.c_str());
    return 1;
  }

  std::ostringstream out;
  out << "// Generated by embed_frontend from the front end's build output; do not edit.\n"
         "#include \"app/main/embedded_frontend.h\"\n\n"
         "namespace tolvar::app::program {\n\n"
         "host::StaticFiles embedded_frontend() {\n"
         "  using namespace std::string_literals;\n"
         "  host::StaticFiles table;\n";
  for (const Entry& entry : entries) {
    const std::string stored = compress(entry.plain);
    if (stored.empty()) {
      std::fprintf(stderr, "embed_frontend: cannot compress %s\n", entry.key.c_str());
      return 1;
    }
    out << "  table.files.push_back({.path = ";
    write_literal(out, entry.key);
    out << "s,\n    .bytes = ";
    write_literal(out, stored);
    out << "s,\n    .media_type = \"" << media_type_of(entry.key)
        << "\"s,\n    .stored_as = host::StoredAs::Brotli});\n";
  }
  for (const Entry& entry : entries)
    if (entry.key.ends_with(".js") || entry.key.ends_with(".mjs"))
      out << "  table.script_sources.push_back(\"" << script_source(entry.plain) << "\"s);\n";
  out << "  return table;\n}\n\n}  // namespace tolvar::app::program\n";

  const fs::path output = argv[2];
  std::string previous;
  if (read_file(output, previous) && previous == out.str()) return 0;
  std::ofstream written(output, std::ios::binary | std::ios::trunc);
  written << out.str();
  written.close();
  if (!written) {
    std::fprintf(stderr, "embed_frontend: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
