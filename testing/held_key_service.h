#pragma once
// OpenRouter's key service held: a loopback server whose key lookups wait until the test lets them go
// (counting how many wait at once), or that never answers them, holding each connection until the
// program lets go of it; beside an Ollama on another loopback server that answers at once (a chat with a
// short text, the model list with one model). Set up in an application state: OpenRouter on the held
// service with a stored key, Ollama the one entry of the chain, no shell or computer tool.
//
//   auto held = HeldKeyService::start(state).value();
//   ... runs end, keys are checked: the lookups wait ...
//   held->release();   // they are answered from now on; the destructor does it too
//
// Header-only: its tests link the application, the loopback server and the OpenAI-compatible wire.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "app/app_state.h"
#include "app/command_services.h"
#include "app/key_commands.h"
#include "app/settings_service.h"
#include "testing/loopback_server.h"
#include "testing/openai_wire.h"

namespace tolvar::testing {

class HeldKeyService {
 public:
  /// What the held service answers once let go.
  static constexpr std::string_view kKeyInfo =
      R"({"label":"main","limit":10,"limit_remaining":7.5,"usage":2.5})";

  /// How the key service holds a lookup.
  enum class Holds {
    /// Until release(), then it answers with kKeyInfo. The lookup's connection is not watched
    /// meanwhile: a program that gives up on it still counts as waiting until then.
    UntilReleased,
    /// For good: it never answers, and a lookup is held until the program closes its connection.
    ForGood,
  };

  /// Starts both servers and sets `state` up to use them; fails with the text of what failed.
  static std::expected<std::unique_ptr<HeldKeyService>, std::string> start(
      app::AppState& state, Holds holds = Holds::UntilReleased) {
    std::unique_ptr<HeldKeyService> held(new HeldKeyService());
    auto key_service = LoopbackServer::start();
    if (!key_service) return std::unexpected(key_service.error());
    auto ollama = LoopbackServer::start();
    if (!ollama) return std::unexpected(ollama.error());
    held->key_service = std::move(*key_service);
    held->ollama = std::move(*ollama);
    held->key_service->set_handler(
        [held = held.get(), released = held->m_released, holds](const RecordedRequest&) {
          if (holds == Holds::ForGood) {
            // The lookups before this one are over once the program has closed their connections; it
            // closes a connection before it asks again, and the server sees it at once.
            const std::size_t earlier = held->key_service->requests().size() - 1;
            const bool alone = held->key_service->wait_for_peer_closes(earlier, std::chrono::seconds(10));
            held->note_at_once(alone ? 1 : 2);
            return Reply(200).no_answer();
          }
          held->count(+1);
          released.wait();
          held->count(-1);
          return key_reply(kKeyInfo);
        });
    held->ollama->set_handler([](const RecordedRequest& request) {
      if (request.path == "/v1/models") return models_reply({R"({"id":"llama"})"});
      return openai_stream_reply({sse_data(text_chunk("Hi.")), sse_data(finish_chunk("stop")), sse_done()});
    });

    records::AppSettings settings = state.settings->snapshot();
    settings.providers[records::ProviderId::OpenRouter] = {.enabled = true,
                                                           .base_url = held->key_service->url("/api/v1")};
    settings.providers[records::ProviderId::Ollama] = {.enabled = true, .base_url = held->ollama->url("/v1")};
    settings.fallback.chain = {{records::ProviderId::Ollama, "llama"}};
    settings.shell.enabled = false;
    settings.computer.enabled = false;
    if (auto saved = state.settings->persist(settings); !saved) return std::unexpected(saved.error());
    if (auto key = app::set_api_key(app::key_services(state), records::ProviderId::OpenRouter,
                                    secrets::SecretString("sk-or-key"));
        !key)
      return std::unexpected(key.error());
    return held;
  }

  /// Lets the lookups go before the servers, whose threads wait on them, are stopped.
  ~HeldKeyService() { release(); }
  HeldKeyService(const HeldKeyService&) = delete;
  HeldKeyService& operator=(const HeldKeyService&) = delete;

  /// Answers the lookups that wait and every later one.
  void release() {
    std::lock_guard lock(m_mutex);
    if (m_let_go) return;
    m_let_go = true;
    m_release.set_value();
  }

  /// The most lookups that waited at once.
  std::size_t most_at_once() const {
    std::lock_guard lock(m_mutex);
    return m_most_at_once;
  }

 private:
  HeldKeyService() = default;

  void count(int change) {
    std::lock_guard lock(m_mutex);
    m_at_once = static_cast<std::size_t>(static_cast<int>(m_at_once) + change);
    m_most_at_once = std::max(m_most_at_once, m_at_once);
  }
  void note_at_once(std::size_t at_once) {
    std::lock_guard lock(m_mutex);
    m_most_at_once = std::max(m_most_at_once, at_once);
  }

  // Declared before the servers: their threads use these until the servers are stopped.
  mutable std::mutex m_mutex;
  std::promise<void> m_release;
  std::shared_future<void> m_released = m_release.get_future().share();
  bool m_let_go = false;
  std::size_t m_at_once = 0;
  std::size_t m_most_at_once = 0;

 public:
  std::unique_ptr<LoopbackServer> key_service;
  std::unique_ptr<LoopbackServer> ollama;
};

}  // namespace tolvar::testing
