#pragma once
// EventChannel: a per-call channel of the front end (the `onEvent` argument of send_message), on which
// a run's events travel to the window that started it, in order.

#include <string>

namespace tolvar::app {

class EventChannel {
 public:
  virtual ~EventChannel() = default;
  /// Sends one message (a JSON text); false when the window no longer listens.
  virtual bool send(std::string message) = 0;
};

}  // namespace tolvar::app
