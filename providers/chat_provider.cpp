#include "providers/chat_provider.h"

#include <system_error>

#include "base/log.h"

namespace tolvar::providers {

ChatStream ChatStream::spawn(Producer producer) {
  auto [sender, receiver] = make_stream_channel();
  std::jthread thread;
  try {
    thread =
        std::jthread([producer = std::move(producer), sender = std::move(sender)](
                         std::stop_token token) mutable { producer(std::move(sender), std::move(token)); });
  } catch (const std::system_error& error) {
    // The sender went with the lambda that was never started, so the stream simply ends.
    base::logger("providers")->error("stream task not started: {}", error.what());
  }
  return ChatStream(std::move(receiver), std::move(thread));
}

ChatStream ChatStream::pulled(Puller pull) {
  ChatStream stream;
  stream.m_pull = std::move(pull);
  stream.m_pull_over = false;
  return stream;
}

ChatStream& ChatStream::operator=(ChatStream&& other) noexcept {
  if (this != &other) {
    close();
    m_items = std::exchange(other.m_items, std::nullopt);
    m_producer = std::move(other.m_producer);
    m_pull = std::exchange(other.m_pull, nullptr);
    m_pulled = std::exchange(other.m_pulled, {});
    m_next_pulled = std::exchange(other.m_next_pulled, 0);
    m_pull_over = std::exchange(other.m_pull_over, true);
  }
  return *this;
}

ChatStream::~ChatStream() {
  close();
}

void ChatStream::close() {
  // The receiver goes first, so a producer waiting for a free slot fails its send at once; the stop
  // then wakes a producer waiting for the provider. Only then is the thread joined.
  m_items.reset();
  if (m_producer.joinable()) {
    m_producer.request_stop();
    m_producer.join();
  }
  m_pull = nullptr;
  m_pull_over = true;
}

std::optional<StreamItem> ChatStream::next(std::stop_token token) {
  if (m_pull) {
    while (m_next_pulled == m_pulled.size()) {
      if (m_pull_over || token.stop_requested()) return std::nullopt;
      m_pulled.clear();
      m_next_pulled = 0;
      m_pull_over = !m_pull(m_pulled, token);
    }
    return std::move(m_pulled[m_next_pulled++]);
  }
  if (!m_items) return std::nullopt;
  auto item = m_items->recv(std::move(token));
  if (!item) return std::nullopt;
  return std::move(*item);
}

}  // namespace tolvar::providers
