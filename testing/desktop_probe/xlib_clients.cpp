/*
 * Plays an X11 client that receives key presses in a chosen style, and reads or changes the
 * server's XKB keyboard state. To record, it opens a window, waits until that window can take
 * keys, calls the caller's ready callback, then feeds events to one Recording until its count or
 * the deadline is reached. The reading styles differ only in who calls XNextEvent and how many
 * events are handled per wake; the handling itself is shared. An optional child process owns the
 * clipboard, so that a key press can be made to wait on another client. The keyboard state
 * functions each use a short-lived connection of their own.
 */
#include "testing/desktop_probe/xlib_clients.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "computer-use/x11/keysyms.h"

namespace tolvar::testing::desktop_probe {

namespace {

// What a recording takes in: the characters of its key presses, and the count it waits for (read from a
// line of stdin when not given).
class Recording {
 public:
  // Keeps a reference to the options, so they must outlive the recording. A count of 0 leaves
  // m_count empty, which makes the loops read it from stdin.
  Recording(Display* display, const RecorderOptions& options, Window window)
      : m_display(display), m_options(options), m_window(window) {
    if (options.count > 0) m_count = options.count;
    m_wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    m_ping = XInternAtom(display, "_NET_WM_PING", False);
    m_clipboard = XInternAtom(display, "CLIPBOARD", False);
    m_utf8 = XInternAtom(display, "UTF8_STRING", False);
    int opcode = 0;
    int error_base = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    // Outside raw mode the extension is not even queried, and -1 matches no event type, so the XKB
    // branch in handle stays off.
    if (options.raw && XkbQueryExtension(display, &opcode, &m_xkb_event, &error_base, &major, &minor)) {
      const unsigned long notices = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
      XkbSelectEvents(display, XkbUseCoreKbd, notices, notices);
    } else {
      m_xkb_event = -1;
    }
  }

  // An unknown count is never done, while a known count of 0 is done at once, before any key
  // press.
  [[nodiscard]] bool done() const { return m_count && m_received >= *m_count; }
  [[nodiscard]] bool count_known() const { return m_count.has_value(); }
  [[nodiscard]] std::string text() const { return m_text; }

  // Reads what stdin has of the count's line.
  void read_count() {
    // Takes one byte per call, so a caller that has polled stdin first is not held up waiting for
    // the rest of the line. "12" and a newline take three calls and give 12; end of input ends the
    // line as a newline does, and an empty line gives 0.
    char c = 0;
    if (read(STDIN_FILENO, &c, 1) != 1 || c == '\n') {
      m_count = static_cast<std::size_t>(std::strtoull(m_line.c_str(), nullptr, 10));
    } else {
      m_line.push_back(c);
    }
  }

  // Handles one event as the program would; `read_ahead`: let Xlib read what came meanwhile, as a toolkit
  // looking for further events between two does.
  void handle(XEvent& event, bool read_ahead) {
    if (m_options.raw && event.type == m_xkb_event) {
      const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
      // The request codes are cast to unsigned char so that fmt prints them as numbers, not as
      // characters. These notices add to the text but not to the received count.
      if (xkb.any.xkb_type == XkbNewKeyboardNotify)
        m_text += fmt::format("n{}/{}/{};", xkb.any.device, static_cast<unsigned char>(xkb.new_kbd.req_major),
                              static_cast<unsigned char>(xkb.new_kbd.req_minor));
      else if (xkb.any.xkb_type == XkbMapNotify)
        m_text += fmt::format("m{}/{};", xkb.any.device, xkb.map.changed);
      return;
    }
    if (m_options.raw && event.type == KeyPress) {
      // Raw mode counts every key press, even one that yields no character. Keycode 38 with state
      // 1 is written as "k38/1;".
      m_text += fmt::format("k{}/{};", event.xkey.keycode, event.xkey.state);
      ++m_received;
      return;
    }
    if (event.type == MappingNotify) {
      // Drops Xlib's cached keyboard mapping, so that later XLookupString calls use the new one.
      XRefreshKeyboardMapping(&event.xmapping);
    } else if (event.type == ClientMessage && m_options.answer_pings &&
               event.xclient.message_type == m_wm_protocols &&
               static_cast<Atom>(event.xclient.data.l[0]) == m_ping) {
      // Everything before the ping has been handled: sent back to the root window as it came.
      event.xclient.window = DefaultRootWindow(m_display);
      // The substructure masks direct the answer to the client that manages the root window's
      // children, the window manager.
      XSendEvent(m_display, DefaultRootWindow(m_display), False,
                 SubstructureNotifyMask | SubstructureRedirectMask, &event);
      XFlush(m_display);
    } else if (event.type == KeyPress) {
      // With the clipboard option the lag is not slept here: the owner process applies it before
      // answering, and this key waits for that answer.
      if (m_options.clipboard) {
        read_clipboard();
      } else if (m_options.lag.count() > 0) {
        std::this_thread::sleep_for(m_options.lag);
        // A notice of a keyboard map change among what Xlib reads now is taken in before this key is
        // looked up.
        if (read_ahead) (void)XPending(m_display);
      }
      char buffer[32];
      KeySym keysym = NoSymbol;
      (void)XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
      // A key without a character, such as a lone modifier, adds nothing and does not count
      // towards the total.
      if (auto c = computer_use::x11::keysym_char(static_cast<computer_use::x11::Keysym>(keysym))) {
        base::text::append_utf8(m_text, *c);
        ++m_received;
      }
    }
  }

 private:
  // Asks for the clipboard and waits for its answer, leaving every other event in the queue.
  void read_clipboard() {
    XConvertSelection(m_display, m_clipboard, m_utf8, m_clipboard, m_window, CurrentTime);
    XEvent answer;
    // XIfEvent flushes the request, then blocks until the predicate matches. Key presses that
    // arrive meanwhile keep their place in the queue and are handled afterwards. The predicate
    // runs inside Xlib, so it must not call Xlib functions itself.
    XIfEvent(
        m_display, &answer,
        [](Display*, XEvent* event, XPointer window) {
          return static_cast<Bool>(event->type == SelectionNotify &&
                                   event->xselection.requestor == *reinterpret_cast<Window*>(window));
        },
        reinterpret_cast<XPointer>(&m_window));
    // The contents are never read; only the wait matters. Deleting the property leaves the window
    // ready for the next request.
    XDeleteProperty(m_display, m_window, m_clipboard);
  }

  Display* m_display;
  const RecorderOptions& m_options;
  Window m_window;
  Atom m_clipboard = None;
  Atom m_utf8 = None;
  Atom m_wm_protocols = None;
  Atom m_ping = None;
  // The XKB extension's event code, for a raw recording; -1 without.
  int m_xkb_event = -1;
  std::string m_text;
  std::size_t m_received = 0;
  std::optional<std::size_t> m_count;
  std::string m_line;  // of stdin, while the count is not known
};

// The result goes to poll as a timeout, where a negative value would mean waiting forever, so a
// passed deadline gives 0. With 90 seconds left it gives 60000, and the caller's loop works it out
// again after that wait.
int milliseconds_left(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long>(left.count(), 0, 60'000));
}

// One thread: it waits on its connection (and on stdin while the count is not known) until an event comes,
// then handles all it has (Drains) or one (OnePerWake).
void record_in_one_thread(Display* display, Recording& recording, Reading reading,
                          std::chrono::steady_clock::time_point deadline) {
  while (!recording.done()) {
    // Xlib may already hold events it read from the socket earlier, and poll cannot see those, so
    // the queue is emptied before waiting.
    if (reading == Reading::Drains && XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      recording.handle(event, true);
      continue;
    }
    const int left = milliseconds_left(deadline);
    if (left <= 0) break;
    pollfd p[2] = {{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0},
                   {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0}};
    // Once the count is known, stdin is left out, so further input or a closed pipe there does not
    // wake the loop.
    poll(p, recording.count_known() ? 1 : 2, left);
    if (!recording.count_known() && (p[1].revents & (POLLIN | POLLHUP))) recording.read_count();
    // Only one event is taken per wake. Others that Xlib read along with it stay in its queue,
    // where they do not wake poll; they wait for new socket traffic or for the timeout.
    if (reading == Reading::OnePerWake && XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      recording.handle(event, false);
    }
  }
}

// Two threads: one reads the events as they come and queues them; the main thread handles them in turn.
void record_with_reader_thread(Display* display, Window window, Recording& recording,
                               std::chrono::steady_clock::time_point deadline) {
  // XNextEvent in the reader has no timeout, so a message of this type, sent to the program's own
  // window, is what ends the thread.
  const Atom stop = XInternAtom(display, "_DESKTOP_PROBE_STOP", False);
  std::mutex mutex;
  std::condition_variable queued;
  std::deque<XEvent> events;
  std::thread reader([&] {
    for (;;) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ClientMessage && event.xclient.message_type == stop) return;
      // The mutex guards only the queue. The recording is touched by the main thread alone and
      // needs no lock.
      const std::lock_guard lock(mutex);
      events.push_back(event);
      queued.notify_one();
    }
  });
  while (!recording.done() && milliseconds_left(deadline) > 0) {
    std::optional<XEvent> event;
    {
      std::unique_lock lock(mutex);
      // The wait is cut off after 100 ms so that the deadline and stdin are still looked at when
      // no events come.
      queued.wait_for(lock, std::chrono::milliseconds(100), [&] { return !events.empty(); });
      if (!events.empty()) {
        event = events.front();
        events.pop_front();
      }
    }
    // Handled after the lock is released, so the reader goes on queuing during a slow key press.
    if (event) recording.handle(*event, false);
    pollfd p = {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    // A zero timeout makes this a mere check, so a silent stdin does not delay the queued events.
    if (!recording.count_known() && poll(&p, 1, 0) > 0) recording.read_count();
  }
  XEvent wake{};
  wake.xclient.type = ClientMessage;
  wake.xclient.window = window;
  wake.xclient.message_type = stop;
  wake.xclient.format = 32;
  // With an empty event mask the server delivers the event to the client that created the window,
  // which is this connection. It has to be flushed before the join, or the reader would go on
  // blocking.
  XSendEvent(display, window, False, NoEventMask, &wake);
  XFlush(display);
  reader.join();
}

// A process of its own that owns the clipboard and answers each request for it after `lag`; its pid.
pid_t start_clipboard_owner(std::chrono::milliseconds lag) {
  // The parent gets the child's pid, or -1 if the fork failed. The child never returns from this
  // function: it serves requests until it is killed or leaves through _exit, which skips the exit
  // handlers and stdio buffers inherited from the parent.
  const pid_t pid = fork();
  if (pid != 0) return pid;
  Display* display = XOpenDisplay(nullptr);
  if (!display) _exit(1);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  XSync(display, False);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    // Another client has taken the clipboard, so there is nothing left to serve.
    if (event.type == SelectionClear) _exit(0);
    if (event.type != SelectionRequest) continue;
    std::this_thread::sleep_for(lag);
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XEvent answer{};
    answer.xselection.type = SelectionNotify;
    answer.xselection.requestor = request.requestor;
    answer.xselection.selection = request.selection;
    answer.xselection.target = request.target;
    answer.xselection.time = request.time;
    answer.xselection.property = request.property;
    static constexpr unsigned char kText[] = "x";
    // The property is written before the notice is sent, because a requestor may look at it as
    // soon as the notice arrives.
    XChangeProperty(display, request.requestor, request.property, utf8, 8, PropModeReplace, kText, 1);
    XSendEvent(display, request.requestor, False, NoEventMask, &answer);
    XFlush(display);
  }
}

}  // namespace

// Returns nothing when the display cannot be opened, threads cannot be set up, or the window,
// clipboard owner or grab is not ready in time. The limit covers setup and recording together. If
// it runs out while recording, the text gathered so far is returned, which may hold fewer keys
// than asked for.
std::optional<std::string> record_keys(const RecorderOptions& options, void (*ready)(unsigned long window)) {
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  // Started before anything else: a child of a process without threads or a display of its own.
  const pid_t owner = options.clipboard ? start_clipboard_owner(options.lag) : 0;
  // Ends the clipboard owner on every return path, and waits for it so that no zombie remains. The
  // check on pid matters: kill with 0 would signal the whole process group, and with -1 every
  // process it may signal.
  struct OwnerEnd {
    pid_t pid;
    ~OwnerEnd() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } owner_end{owner};
  // Xlib serves the two threads of a reader thread's recording only when told to before anything else.
  if (options.reading == Reading::ReaderThread && !XInitThreads()) return std::nullopt;
  // Opened with XKB and the keyboard description loaded at once, as toolkits do, unless asked to be a
  // plain Xlib program: Xlib then loads it on the first key press, and a map change between its loading
  // and its first notice goes unseen.
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  Display* display = options.map_at_first_key
                         ? XOpenDisplay(nullptr)
                         : XkbOpenDisplay(nullptr, nullptr, nullptr, &major, &minor, nullptr);
  if (!display) return std::nullopt;
  if (!options.map_at_first_key) {
    int min_keycode = 0;
    int max_keycode = 0;
    // The keysym itself is discarded; the lookup is made because it has Xlib load the keyboard
    // map. Any valid keycode would do, and the display's lowest is one.
    XDisplayKeycodes(display, &min_keycode, &max_keycode);
    (void)XkbKeycodeToKeysym(display, static_cast<KeyCode>(min_keycode), 0, 0);
  }
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 300, 200, 0, 0, 0xffffff);
  XStoreName(display, window, "key recorder");
  Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  if (options.answer_pings) XSetWMProtocols(display, window, &ping, 1);
  if (options.remote) {
    static constexpr char kElsewhere[] = "elsewhere.invalid";
    // The length leaves out the terminating zero, since X properties carry their own size.
    XChangeProperty(display, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kElsewhere), sizeof kElsewhere - 1);
  }
  XSelectInput(display, window, KeyPressMask | FocusChangeMask | StructureNotifyMask);
  XMapWindow(display, window);
  // Mapping is asynchronous and may pass through a window manager. Neither focus nor a keyboard
  // grab can be given to a window that is not yet viewable, so both wait for this.
  for (XWindowAttributes attributes{};;) {
    if (XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) break;
    if (std::chrono::steady_clock::now() > deadline) {
      XCloseDisplay(display);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (options.clipboard) {
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    // Without an owner the server itself would refuse a conversion at once, and key presses would
    // not see the lag.
    while (XGetSelectionOwner(display, clipboard) == None) {
      if (std::chrono::steady_clock::now() > deadline) {
        XCloseDisplay(display);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (options.grab) {
    // The grab fails while another client holds the keyboard, so it is retried until the deadline.
    while (XGrabKeyboard(display, window, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) {
      if (std::chrono::steady_clock::now() > deadline) {
        XCloseDisplay(display);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } else {
    XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
  }
  // Makes the server process the focus or grab request before the caller is told to start sending
  // keys. False keeps the events that have already arrived.
  XSync(display, False);
  ready(window);

  Recording recording(display, options, window);
  if (options.reading == Reading::ReaderThread)
    record_with_reader_thread(display, window, recording, deadline);
  else
    record_in_one_thread(display, recording, options.reading, deadline);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  return recording.text();
}

// Locks the given group first, if there is one, then reports what the server holds. The effective
// group also takes in the base and latched groups, so it can differ from the locked one. Returns
// nothing if any of the queries fails.
std::optional<KeyboardGroups> keyboard_groups(std::optional<int> lock) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<KeyboardGroups> groups;
  if (lock) {
    XkbLockGroup(display, XkbUseCoreKbd, static_cast<unsigned>(*lock));
    XSync(display, False);
  }
  XkbStateRec state{};
  // A mask of 0 asks for no map parts; the description serves only as the holder that
  // XkbGetControls fills in.
  if (XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd)) {
    if (XkbGetControls(display, XkbAllControlsMask, keyboard) == Success &&
        XkbGetState(display, XkbUseCoreKbd, &state) == Success)
      groups = KeyboardGroups{
          .count = keyboard->ctrls->num_groups, .effective = state.group, .locked = state.locked_group};
    XkbFreeKeyboard(keyboard, 0, True);
  }
  XCloseDisplay(display);
  return groups;
}

// Applies only the fields that are set in the change, then reads the state back from the server.
// An empty result does not prove that nothing was changed, since the final queries can fail after
// the changes were sent.
std::optional<KeyboardState> keyboard_state(const KeyboardStateChange& change) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  std::optional<KeyboardState> out;
  if (XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd)) {
    // The current controls are fetched first because the changes below flip single bits in them;
    // the remaining bits are sent back as they were.
    if (XkbGetControls(display, XkbAllControlsMask, keyboard) == Success) {
      XkbControlsPtr controls = keyboard->ctrls;
      if (change.sticky_keys || change.two_keys) {
        if (change.sticky_keys) {
          // The outer test asks whether a change is wanted, this one which way: an unset field
          // leaves the setting alone, while false turns it off.
          if (*change.sticky_keys)
            controls->enabled_ctrls |= XkbStickyKeysMask;
          else
            controls->enabled_ctrls &= ~static_cast<unsigned>(XkbStickyKeysMask);
        }
        if (change.two_keys) {
          if (*change.two_keys)
            controls->ax_options |= XkbAX_TwoKeysMask;
          else
            controls->ax_options &= ~static_cast<unsigned short>(XkbAX_TwoKeysMask);
        }
        XkbSetControls(display, XkbControlsEnabledMask | XkbAccessXKeysMask | XkbStickyKeysMask, keyboard);
      }
      // The 0xff mask affects all eight modifiers, so the value replaces the whole set: 0x02 locks
      // that one bit and unlocks the other seven, and 0 unlocks them all.
      if (change.locked) XkbLockModifiers(display, XkbUseCoreKbd, 0xff, *change.locked);
      if (change.latched) XkbLatchModifiers(display, XkbUseCoreKbd, 0xff, *change.latched);
      XSync(display, False);
      XkbStateRec state{};
      // Fetches the controls again into the same description, so the result shows what the server
      // accepted, not the local edits above.
      if (XkbGetControls(display, XkbAllControlsMask, keyboard) == Success &&
          XkbGetState(display, XkbUseCoreKbd, &state) == Success)
        out = KeyboardState{.sticky_keys = (keyboard->ctrls->enabled_ctrls & XkbStickyKeysMask) != 0,
                            .two_keys = (keyboard->ctrls->ax_options & XkbAX_TwoKeysMask) != 0,
                            .latched = state.latched_mods,
                            .locked = state.locked_mods};
    }
    XkbFreeKeyboard(keyboard, 0, True);
  }
  XCloseDisplay(display);
  return out;
}

}  // namespace tolvar::testing::desktop_probe
