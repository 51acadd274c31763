#pragma once
// The front end's files as the bridge serves them: a table from path to bytes, each with its media
// type and, for files stored compressed, their Brotli stream. Nothing is read from disk.
//
// FileServer answers a request for one of them (GET or HEAD, admitted by the bridge): the pages with
// their content-security policy; a file stored compressed as it is to a client that takes Brotli, and
// decoded to one that does not (once, then kept: the bundle takes milliseconds, and a flood of such
// requests would hold up the loop); a missing file, or one whose stream is damaged, is 404 and never
// part of a file.

#include <libsoup/soup.h>

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/glib/owned.h"

namespace tolvar::app::host {

enum class StoredAs {
  /// The bytes are the file itself.
  Plain,
  /// The bytes are one complete Brotli stream of the file.
  Brotli,
};

struct StaticFile {
  /// The path the page asks for, beginning with "/" ("/index.html").
  std::string path{};
  std::string bytes{};
  /// The Content-Type of the file ("text/html; charset=utf-8").
  std::string media_type{};
  StoredAs stored_as = StoredAs::Plain;
};

struct StaticFiles {
  std::vector<StaticFile> files{};
  /// Script sources (such as "'sha256-…'" hashes of the bundle) added to script-src of every HTML page.
  std::vector<std::string> script_sources{};
};

/// The entry of `path`, matched byte for byte; "/" names "/index.html". Null when there is none.
const StaticFile* find_static_file(const StaticFiles& files, std::string_view path);

/// The file that `stored` is a Brotli stream of; nullopt when the stream is damaged or cut short.
std::optional<std::string> decode_brotli(std::string_view stored);

/// The content-security policy of the pages: scripts only from the program's own files (plus
/// `script_sources`), styles from them and inline style attributes, images also from data: and blob:
/// addresses, connections only back to the bridge, and no page may frame them.
std::string page_policy(std::span<const std::string> script_sources);

/// Serves `files` on the thread of the server that owns the requests.
class FileServer {
 public:
  explicit FileServer(StaticFiles files);

  /// Answers `message` with the file at `path` (status, headers, body); the caller has set the headers
  /// every response of the bridge carries.
  void serve(SoupServerMessage* message, std::string_view path);

 private:
  /// The plain bytes of a file stored compressed, decoded on first use and kept; null when its stream
  /// is damaged.
  GBytes* plain_bytes(const StaticFile& file);

  StaticFiles m_files;
  std::string m_policy;
  /// Null: damaged.
  std::map<std::string, base::glib::Owned<GBytes>, std::less<>> m_plain;
};

}  // namespace tolvar::app::host
