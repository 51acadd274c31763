#include "computer-use/x11/reading_watch.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <xcb/res.h>

#include "computer-use/x11/x11_screen.h"

namespace tolvar::computer_use::x11 {
namespace {

// The most processes looked at in one go: each look reads a few /proc files per thread and descriptor,
// while input waits.
constexpr std::size_t kMaxLooked = 4;

constexpr std::uint64_t kEverything = std::numeric_limits<std::uint64_t>::max();

// How often, and for how long after a look found its events queued, a program is woken: long enough
// for the typist's next look, often enough for a program that handles an event in a few milliseconds.
constexpr std::chrono::milliseconds kNudgeEvery{10};
constexpr std::chrono::seconds kNudgeFor{2};
// How often, and for how long after its latest stroke, a program that has not shown that it read is
// looked at again between the typist's calls.
constexpr std::chrono::milliseconds kFollowUpEvery{100};
constexpr std::chrono::seconds kFollowUpFor{30};

}  // namespace

ReadingWatch::ReadingWatch(const XConnection& x, std::uint32_t tag, ReadingOptions options,
                           base::runtime::MonotonicClock& clock, std::function<void()> listen,
                           std::function<bool()> map_change_waiting)
    : m_x(x),
      m_clock(clock),
      m_options(options),
      m_receivers(x, tag),
      m_proofs(options.patience),
      m_listen(std::move(listen)),
      m_map_change_waiting(std::move(map_change_waiting)) {
  // The X server's socket is where this typist's own connection leads; a program's connections are
  // known by leading there too. Over TCP there is none, and no process is looked at.
  auto diag = UnixSocketDiag::open();
  if (!diag) return;
  const auto inode = socket_inode(xcb_get_file_descriptor(x.get()));
  const auto ours = inode ? diag->query(*inode) : std::nullopt;
  const auto server = ours && ours->peer ? diag->query(ours->peer) : std::nullopt;
  if (!server || server->name.empty()) return;
  m_diag = std::make_unique<UnixSocketDiag>(std::move(*diag));
  m_looker = std::make_unique<ProcessLooker>(*m_diag, server->name, xcb_get_setup(x.get())->resource_id_mask);
}

ReadingWatch::~ReadingWatch() = default;

ReadingWatch::Standing& ReadingWatch::standing(Receiver receiver) {
  auto [found, added] = m_standing.try_emplace(receiver);
  if (!added) return found->second;
  Standing& st = found->second;
  st.last_stroke = m_clock.now();
  // The client grabbing the keyboard is known by no window: it gives no sign, and nothing tells that
  // it is gone.
  if (receiver == kKeyboardGrab) return st;
  st.pings = m_receivers.answers_pings(receiver);
  st.pid = client_pid(m_x, receiver).value_or(0);
  st.lookable = st.pid != 0 && !claims_another_process(m_x, receiver, st.pid);
  // Its DestroyNotify tells that it is gone, even once its id names another window. The root window
  // never goes, and its event mask is the typist's for other things.
  if (receiver != m_x.root()) {
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(m_x.get(), receiver, XCB_CW_EVENT_MASK, &mask);
  }
  return st;
}

KeyReceiver ReadingWatch::current() {
  const KeyReceiver receiver = m_receivers.current();
  if (receiver.window != 0) (void)standing(receiver.window);
  return receiver;
}

void ReadingWatch::struck(const std::vector<KeyReceiver>& receivers) {
  const base::runtime::MonoTime now = m_clock.now();
  for (const KeyReceiver& receiver : receivers) {
    if (receiver.window == 0) continue;
    Standing& st = standing(receiver.window);
    st.pings = receiver.pings;
    st.last_stroke = now;
    // What a look showed before these strokes tells nothing of them.
    st.looked = false;
  }
}

void ReadingWatch::adopted(Receiver receiver, std::uint32_t pid) {
  if (receiver == 0 || m_standing.contains(receiver)) return;
  Standing& st = standing(receiver);
  // The window the run recorded, unless its id now names another process's window (learn finds it gone).
  if (pid != 0 && st.pid != pid) {
    st.pid = pid;
    st.lookable = false;
  }
}

void ReadingWatch::forget(Receiver receiver) {
  m_standing.erase(receiver);
  m_queued.erase(receiver);
  m_proofs.forget(receiver);
}

void ReadingWatch::take(const xcb_generic_event_t& event, SpareSlots& slots) {
  if ((event.response_type & 0x7f) == XCB_DESTROY_NOTIFY) {
    const auto& destroyed = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
    if (m_standing.contains(destroyed.window)) {
      slots.read(destroyed.window, kEverything);
      forget(destroyed.window);
    }
    return;
  }
  const auto answer = m_receivers.answer(event);
  if (!answer) return;
  if (const auto proven = m_proofs.answered(answer->first, answer->second, m_clock.now()))
    slots.read(answer->first, *proven);
}

std::vector<Receiver> ReadingWatch::gone(std::vector<Receiver> receivers) const {
  // Nothing tells that the client grabbing the keyboard is gone.
  std::erase(receivers, kKeyboardGrab);
  xcb_connection_t* c = m_x.get();
  std::vector<xcb_get_window_attributes_cookie_t> attributes;
  for (const Receiver receiver : receivers)
    attributes.push_back(xcb_get_window_attributes(c, receiver));
  std::vector<Receiver> out;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    xcb_generic_error_t* raw = nullptr;
    Reply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(c, attributes[i], &raw));
    const XError error(raw);
    const auto found = m_standing.find(receivers[i]);
    const bool missing = !reply && error && error->error_code == XCB_WINDOW;
    if (missing) {
      out.push_back(receivers[i]);
      continue;
    }
    // The id names a window of another process now: the one that received the strokes is gone.
    if (reply && found != m_standing.end() && found->second.pid != 0) {
      const auto pid = client_pid(m_x, receivers[i]);
      if (pid && *pid != found->second.pid) out.push_back(receivers[i]);
    }
  }
  return out;
}

std::vector<Receiver> ReadingWatch::look(const std::vector<Receiver>& receivers) {
  std::vector<Receiver> read;
  if (!m_looker || receivers.empty()) return read;
  // The resources of the client that created the window, whose Xlib queue is looked at.
  const std::uint32_t mask = xcb_get_setup(m_x.get())->resource_id_mask;
  const auto look_at = [&](Receiver receiver) {
    return m_looker->look(static_cast<pid_t>(m_standing.at(receiver).pid), receiver & ~mask);
  };
  std::vector<ProcessLook> first;
  for (const Receiver receiver : receivers)
    first.push_back(look_at(receiver));
  // The first round trip makes the server notice room on a connection it could not write all of its
  // output to; the second returns once it has written what it could.
  m_x.sync();
  m_x.sync();
  const bool map_changed = m_map_change_waiting && m_map_change_waiting();
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    Standing& st = m_standing.at(receivers[i]);
    st.sign = judge(first[i], look_at(receivers[i]));
    st.looked = true;
    // Its next look, once the change has been taken in, may show it.
    if (st.sign == ClientSign::Read && map_changed) st.sign = ClientSign::Busy;
    if (st.sign == ClientSign::Read) read.push_back(receivers[i]);
    // A program that takes one event each time its connection wakes it would keep the rest for ever.
    if (st.sign == ClientSign::Queued) {
      m_receivers.nudge(receivers[i]);
      m_queued[receivers[i]] = m_clock.now();
    } else {
      m_queued.erase(receivers[i]);
    }
  }
  return read;
}

std::optional<std::chrono::nanoseconds> ReadingWatch::nudge(base::runtime::MonoTime now) {
  std::erase_if(m_queued, [&](const auto& entry) { return now - entry.second >= kNudgeFor; });
  for (const auto& [receiver, looked] : m_queued)
    m_receivers.nudge(receiver);
  if (m_queued.empty()) return std::nullopt;
  return kNudgeEvery;
}

void ReadingWatch::learn(SpareSlots& slots, std::uint64_t serial) {
  std::vector<Receiver> unread;
  for (const auto& [receiver, latest] : slots.unread()) {
    (void)standing(receiver);
    unread.push_back(receiver);
  }
  for (const Receiver receiver : gone(unread)) {
    slots.read(receiver, kEverything);
    forget(receiver);
    std::erase(unread, receiver);
  }
  std::vector<Receiver> lookable;
  for (const Receiver receiver : unread) {
    const Standing& st = m_standing.at(receiver);
    if (!st.pings && st.lookable && lookable.size() < kMaxLooked) lookable.push_back(receiver);
  }
  // Nothing is struck while this runs: what the looks prove read is everything up to `serial`.
  for (const Receiver receiver : look(lookable))
    slots.read(receiver, serial);
  ask(slots, serial);
}

std::optional<std::chrono::nanoseconds> ReadingWatch::follow_up(SpareSlots& slots, std::uint64_t serial,
                                                                base::runtime::MonoTime now) {
  const auto unread = slots.unread();
  const bool wanted = std::any_of(unread.begin(), unread.end(), [&](const auto& entry) {
    const auto found = m_standing.find(entry.first);
    if (found == m_standing.end()) return false;
    const Standing& st = found->second;
    const bool may_show = !st.looked || st.sign == ClientSign::Busy || st.sign == ClientSign::Queued;
    return !st.pings && st.lookable && m_looker && may_show && now - st.last_stroke < kFollowUpFor;
  });
  if (!wanted) return std::nullopt;
  learn(slots, serial);
  return kFollowUpEvery;
}

void ReadingWatch::ask(const SpareSlots& slots, std::uint64_t serial) {
  const base::runtime::MonoTime now = m_clock.now();
  for (const auto& [receiver, latest] : slots.unread()) {
    const auto found = m_standing.find(receiver);
    if (found == m_standing.end() || !found->second.pings || !m_proofs.needs_ping(receiver, latest)) continue;
    if (m_listen) m_listen();
    m_receivers.ping(receiver, serial);
    m_proofs.pinged(receiver, serial, now);
  }
}

bool ReadingWatch::gives_sign(const Standing& st) const {
  return st.pings || (st.lookable && m_looker && st.sign != ClientSign::NoSign);
}

bool ReadingWatch::given_up(Receiver receiver, std::optional<Receiver> target,
                            base::runtime::MonoTime now) const {
  const auto found = m_standing.find(receiver);
  if (found == m_standing.end()) return false;
  const Standing& st = found->second;
  if (now - st.last_stroke < m_options.last_resort) return false;
  return !(target && *target == receiver && gives_sign(st));
}

WaitOutlook ReadingWatch::outlook(Receiver receiver, std::optional<Receiver> target,
                                  base::runtime::MonoTime now) const {
  WaitOutlook out;
  const auto found = m_standing.find(receiver);
  if (found == m_standing.end()) return out;
  const Standing& st = found->second;
  out.soon = st.pings ? m_proofs.worth_waiting(receiver, now)
                      : st.sign == ClientSign::Busy || st.sign == ClientSign::Queued;
  if (!(target && *target == receiver && gives_sign(st)))
    out.later = std::max<std::chrono::nanoseconds>(st.last_stroke + m_options.last_resort - now,
                                                   std::chrono::nanoseconds(0));
  return out;
}

std::string ReadingWatch::why_held(Receiver receiver, std::optional<Receiver> target,
                                   base::runtime::MonoTime now) const {
  std::string out = m_receivers.name(receiver);
  const auto found = m_standing.find(receiver);
  const bool pings = found != m_standing.end() && found->second.pings;
  const ClientSign sign = found != m_standing.end() ? found->second.sign : ClientSign::NoSign;
  if (pings && m_proofs.worth_waiting(receiver, now)) {
    out += " has not yet shown that it has read";
  } else if (pings) {
    const auto silent = m_proofs.silent_for(receiver, now).value_or(std::chrono::nanoseconds(0));
    out += fmt::format(" has not shown that it has read; it has not answered for {} s",
                       std::chrono::floor<std::chrono::seconds>(silent).count());
  } else if (sign == ClientSign::Stopped) {
    out += " has not read: its program is stopped";
  } else if (sign == ClientSign::NoSign) {
    out += " may still be reading; it cannot show how far it has read";
  } else {
    out += " has not yet shown that it has read";
  }
  if (const auto later = outlook(receiver, target, now).later; later && later->count() > 0)
    out += fmt::format("; they can go to other characters in {} s",
                       std::chrono::ceil<std::chrono::seconds>(*later).count());
  return out;
}

std::uint32_t ReadingWatch::pid(Receiver receiver) const {
  const auto found = m_standing.find(receiver);
  return found == m_standing.end() ? 0 : found->second.pid;
}

}  // namespace tolvar::computer_use::x11
