#pragma once
// ChatProvider: the interface of one model-provider client, and ChatStream, the ordered stream of
// StreamItem values that one streaming model turn yields.
//
//   std::shared_ptr<const ChatProvider> provider = ...;
//   ChatStream stream = provider->stream_chat(std::move(request), run_token);
//   while (std::optional<StreamItem> item = stream.next()) handle(*item);   // ends after the final item
//
// A stream carries zero or more deltas and tool calls, then exactly one final item (Done or a
// ProviderErrorInfo), then ends; cancelling the run's token makes the stream end promptly with a
// `cancelled` error. Dropping the stream stops its producer and closes its connection.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime/channel.h"
#include "providers/chat_request.h"
#include "providers/stream_event.h"
#include "records/model_info.h"
#include "records/provider_error.h"
#include "records/provider_id.h"
#include "records/usage.h"

namespace tolvar::providers {

/// How to reach one provider; the shell fills it when it resolves the provider's endpoint.
struct ProviderConfig {
  /// Root URL of the provider's API; request paths are joined to it.
  std::string base_url{};
  /// The key sent with every request; absent for a provider used without a key.
  std::optional<std::string> api_key{};
  /// Limit on resolving, connecting and the TLS handshake; there is no overall request time-out.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  /// Whether the OpenRouter client sends its attribution headers.
  bool attribution = false;

  bool operator==(const ProviderConfig&) const = default;
};

/// The number of items a stream buffers before its producer waits for the reader.
inline constexpr std::size_t kStreamChannelCapacity = 256;

/// A new channel of kStreamChannelCapacity StreamItem slots, for a ChatStream and whoever feeds it.
inline std::pair<base::runtime::Sender<StreamItem>, base::runtime::Receiver<StreamItem>>
make_stream_channel() {
  return base::runtime::make_channel<StreamItem>(kStreamChannelCapacity);
}

/// The reading side of one streaming model turn. Move-only; one thread at a time reads it.
class ChatStream {
 public:
  /// What a spawned producer runs: it sends its items into the sender and returns when it is done
  /// (returning closes the stream once its items are read). The token stops when the stream is dropped.
  using Producer = std::move_only_function<void(base::runtime::Sender<StreamItem>, std::stop_token)>;

  /// A stream over `items`, fed by whoever holds the channel's sender (a fake provider in tests).
  explicit ChatStream(base::runtime::Receiver<StreamItem> items) : m_items(std::move(items)) {}

  /// A stream fed by `producer`, which runs at once on a thread that the stream owns. When no thread
  /// can be started the failure is logged, `producer` never runs and the stream ends with no item.
  [[nodiscard]] static ChatStream spawn(Producer producer);

  /// What a pulled stream runs to make its items: it appends the next ones to the list, waiting for
  /// them as long as it must (the reader's `token` ends the wait), and answers false once the stream
  /// is over (after its final item, or when it gave up).
  using Puller = std::move_only_function<bool(std::vector<StreamItem>&, std::stop_token)>;

  /// A stream whose items `pull` makes on the reading thread, when the reader asks for them: no thread
  /// to start or join and no item handed between threads, and the provider is read only as fast as
  /// the stream is. Dropping the stream drops `pull` and what it holds.
  [[nodiscard]] static ChatStream pulled(Puller pull);

  ChatStream(ChatStream&& other) noexcept
      : m_items(std::exchange(other.m_items, std::nullopt)),
        m_producer(std::move(other.m_producer)),
        m_pull(std::exchange(other.m_pull, nullptr)),
        m_pulled(std::exchange(other.m_pulled, {})),
        m_next_pulled(std::exchange(other.m_next_pulled, 0)),
        m_pull_over(std::exchange(other.m_pull_over, true)) {}
  ChatStream& operator=(ChatStream&& other) noexcept;
  ChatStream(const ChatStream&) = delete;
  ChatStream& operator=(const ChatStream&) = delete;
  /// Closes the receiving side (the producer's next send fails), stops the producer's token (a wait
  /// for the provider ends at once and its connection is closed) and waits for the producer thread.
  ~ChatStream();

  /// The next item, in the order produced, waiting while none is ready. Nullopt once the stream has
  /// ended (the producer is done and every item was read), and when `token` stops while waiting.
  /// A moved-from stream has ended.
  [[nodiscard]] std::optional<StreamItem> next(std::stop_token token = {});

 private:
  ChatStream() = default;
  ChatStream(base::runtime::Receiver<StreamItem> items, std::jthread producer)
      : m_items(std::move(items)), m_producer(std::move(producer)) {}

  void close();

  std::optional<base::runtime::Receiver<StreamItem>> m_items;
  std::jthread m_producer;
  // A pulled stream: its puller, the items of its last pull and the next of them to hand out.
  Puller m_pull;
  std::vector<StreamItem> m_pulled;
  std::size_t m_next_pulled = 0;
  bool m_pull_over = true;
};

/// One provider client. Shared by reference counting and used from several threads at once: it holds
/// no per-turn state. Operations that wait take a stop token that stands for "the caller gave up";
/// when it stops they end promptly with a `cancelled` error.
class ChatProvider {
 public:
  virtual ~ChatProvider() = default;

  /// The provider this client serves.
  virtual records::ProviderId provider_id() const = 0;

  /// The provider's model list; a failure is the classified provider error.
  [[nodiscard]] virtual std::expected<std::vector<records::ModelInfo>, records::ProviderErrorInfo>
  fetch_models(std::stop_token token) const = 0;

  /// Starts one streaming model turn. Never fails by itself: every failure arrives as the stream's
  /// final item. `token` is the run's cancellation token.
  [[nodiscard]] virtual ChatStream stream_chat(ChatRequest request, std::stop_token token) const = 0;

  /// True only for the OpenAI-compatible client built for OpenRouter.
  virtual bool is_openrouter() const = 0;

  /// The usage and cost the provider reports for one finished generation; nullopt when the provider
  /// keeps no such record or does not know the generation (yet).
  [[nodiscard]] virtual std::expected<std::optional<records::NormalizedUsage>, records::ProviderErrorInfo>
  generation_cost(std::string_view generation_id, std::stop_token token) const = 0;
};

}  // namespace tolvar::providers
