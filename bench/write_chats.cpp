// Writes chats of the given numbers of messages into the store of the data folder the program finds
// with XDG_DATA_HOME set to <data home>, in the program's
// stored form, as runs leave them (the benchmarks' history: questions, tool calls with usage, tool
// results with a file's text and now and then a screenshot, answers), or, for a number followed by
// ":pictures", that history with a real 1024 × 640 PNG screenshot of about 46 KiB in every message (a
// computer-use run's chat). Prints one line per chat: "<session id> <messages>", and " pictures" after a
// chat of pictures. For the benchmarks that open such chats in the program's pages.
//
//   bench_write_chats <data home> <messages>[:pictures] [<messages>[:pictures] ...]

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/sample_messages.h"
#include "bench/sample_screenshots.h"
#include "storage/data_folder.h"
#include "storage/local_store.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr,
               "usage: bench_write_chats <data home> <messages>[:pictures] [<messages>[:pictures] ...]\n");
    return 2;
  }
  const auto folder = tolvar::storage::data_folder_path(argv[1], argv[1]);
  if (!folder) return 2;
  if (auto made = tolvar::storage::create_private_folders(*folder); !made) {
    fmt::print(stderr, "{}\n", made.error());
    return 1;
  }
  auto store = tolvar::storage::open_store(*folder / tolvar::storage::kDatabaseFileName);
  if (!store) {
    fmt::print(stderr, "{}\n", store.error().text());
    return 1;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t size = std::stoul(arg);
    const bool pictures = arg.ends_with(":pictures");
    auto session = (*store)->insert_session(fmt::format("{} {}", pictures ? "pictures" : "bench", size));
    if (!session) return 1;
    std::vector<tolvar::records::Message> batch;
    for (std::size_t k = 0; k < size; ++k) {
      const std::string prefix = fmt::format("{}{}", pictures ? "p" : "c", size);
      batch.push_back(pictures ? tolvar::bench::screenshot_message(k, prefix)
                               : tolvar::bench::history_message(k, prefix));
      if (batch.size() == 100 || k + 1 == size) {
        if (auto appended = (*store)->append_message(session->id, batch); !appended) {
          fmt::print(stderr, "{}\n", appended.error().text());
          return 1;
        }
        batch.clear();
      }
    }
    fmt::print("{} {}{}\n", session->id, size, pictures ? " pictures" : "");
  }
  return 0;
}
