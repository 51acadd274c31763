/*
 * Reads monitors, pixels and windows from an X server over a connection the caller passes in, and
 * facts about the owning processes from /proc. Monitors come from RandR, or else the whole screen
 * counts as one, and they all get the same scale. A capture checks its area, fetches the pixels
 * through shared memory or in pieces through the socket, turns them into RGBA and blackens the
 * hidden windows. The window list is walked from the top of the stack down and filtered. Nothing
 * is kept between calls, and since a window can vanish between two requests, the helpers turn a
 * missing reply into an empty result.
 */
#include "computer-use/x11/x11_screen.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>

#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace tolvar::computer_use::x11 {
namespace {

using records::MonitorInfo;
using records::ScreenRect;

// Titles and names longer than this are cut; a hostile client could set megabytes.
constexpr std::uint32_t kMaxTitleBytes = 4096;
// GetImage replies are requested in pieces of about this size, which every server accepts.
constexpr std::size_t kGetImageChunkBytes = std::size_t{4} << 20;

// Costs one round trip per call. A failed request gives an empty name, so the monitor is still
// listed.
std::string atom_name(const XConnection& x, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(x.get(), xcb_get_atom_name(x.get(), atom), nullptr));
  if (!reply) return "";
  return base::text::decode_utf8_lossy(
      std::string_view(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get()))));
}

// Falls back to 1.0 when the root window has no resource text or xft_scale finds no usable entry.
// The value is not range-checked here; read_monitors passes it through sane_scale_factor.
float screen_scale(const XConnection& x) {
  auto resources = x.bytes_property(x.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 1 << 20);
  if (!resources) return 1.0F;
  return xft_scale(*resources).value_or(1.0F);
}

// Index and scale are only filled in provisionally: read_monitors sets the scale and
// order_monitors the index. An error here is not final either, as read_monitors then uses the
// whole screen.
std::expected<std::vector<MonitorInfo>, std::string> randr_monitors(const XConnection& x) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x.get(), &xcb_randr_id);
  if (!extension || !extension->present) return std::unexpected(std::string("no RandR extension"));
  xcb_generic_error_t* raw_error = nullptr;
  // The 1 asks for active monitors only, so a successful reply can still be empty.
  Reply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(x.get(), xcb_randr_get_monitors(x.get(), x.root(), 1), &raw_error));
  const XError error(raw_error);
  if (!reply) return std::unexpected(reply_failure(error));
  std::vector<MonitorInfo> monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t& m = *it.data;
    monitors.push_back({.index = 0,
                        .name = atom_name(x, m.name),
                        .rect = {.x = m.x, .y = m.y, .w = m.width, .h = m.height},
                        .scale_factor = 1.0F,
                        .primary = m.primary != 0});
  }
  return monitors;
}

// The pixel layout of the root window: 32 bits per pixel with 8-bit red, green and blue, as every
// TrueColor X server of 24 or 32 bits has.
struct PixelLayout {
  // The byte order of the image data, which the server announces and which need not be that of
  // this machine.
  bool msb_first = false;
  // How far a pixel value is shifted right to bring the colour into its lowest byte. The defaults
  // describe 0x00RRGGBB.
  int red_shift = 16;
  int green_shift = 8;
  int blue_shift = 0;
};

// Counts the zero bits below the mask: 0xff0000 gives 16 and 0xff gives 0. Gives -1 unless exactly
// eight adjacent bits are set, so 0x7c00 (0x1f after ten shifts) and an empty mask are both
// refused.
int mask_shift(std::uint32_t mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return mask == 0xff ? shift : -1;
}

std::expected<PixelLayout, std::string> pixel_layout(const XConnection& x) {
  const xcb_setup_t* setup = xcb_get_setup(x.get());
  const xcb_screen_t* screen = x.screen();
  int bits_per_pixel = 0;
  // Depth and storage size differ: a pixel of depth 24 is commonly stored in 32 bits. Stays 0, and
  // is refused below, when the server lists no format for the root's depth.
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
    if (it.data->depth == screen->root_depth) bits_per_pixel = it.data->bits_per_pixel;
  const xcb_visualtype_t* visual = nullptr;
  // Visuals are grouped by depth, so each group is searched until the root window's visual turns
  // up.
  for (auto depth = xcb_screen_allowed_depths_iterator(screen); depth.rem && !visual;
       xcb_depth_next(&depth)) {
    for (auto v = xcb_depth_visuals_iterator(depth.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual) visual = v.data;
  }
  // convert_rows steps four bytes per pixel, so no other size can pass. At 32 bits X adds no
  // padding at the end of a row, which makes width * height * 4 the exact size of a picture.
  if (!visual || bits_per_pixel != 32)
    return std::unexpected(fmt::format("unsupported pixel format (depth {}, {} bits per pixel)",
                                       screen->root_depth, bits_per_pixel));
  PixelLayout layout{.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST,
                     .red_shift = mask_shift(visual->red_mask),
                     .green_shift = mask_shift(visual->green_mask),
                     .blue_shift = mask_shift(visual->blue_mask)};
  // A negative shift in convert_rows would be undefined behaviour.
  if (layout.red_shift < 0 || layout.green_shift < 0 || layout.blue_shift < 0)
    return std::unexpected(std::string("unsupported pixel format (colour masks)"));
  return layout;
}

// Appends `rows` rows of Z-format pixels to the RGBA picture.
void convert_rows(const PixelLayout& layout, const std::uint8_t* data, std::size_t pixels,
                  std::vector<std::uint8_t>& out) {
  // `pixels` counts pixels, not rows or bytes, and `data` must hold four bytes for each of them
  // without gaps between rows.
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = data + i * 4;
    // Putting the value together byte by byte makes the host's own byte order irrelevant. With the
    // least significant byte first, the bytes 30 20 10 00 (hex) become 0x00102030, and shifts of
    // 16, 8 and 0 then give red 10, green 20, blue 30.
    const std::uint32_t value =
        layout.msb_first
            ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
            : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
    // The cast keeps only the low eight bits, so the colours above need no masking.
    out.push_back(static_cast<std::uint8_t>(value >> layout.red_shift));
    out.push_back(static_cast<std::uint8_t>(value >> layout.green_shift));
    out.push_back(static_cast<std::uint8_t>(value >> layout.blue_shift));
    // The picture is made opaque; the fourth byte of the X pixel is not carried over.
    out.push_back(0xff);
  }
}

// Through a shared memory segment: one copy instead of the whole picture through the socket. Fails
// (and the caller falls back to GetImage) where the server cannot attach our segment: a remote display,
// another IPC namespace, a server without MIT-SHM.
std::expected<void, std::string> capture_shm(const XConnection& x, const PixelLayout& layout,
                                             const ScreenRect& rect, std::vector<std::uint8_t>& out) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(x.get(), &xcb_shm_id);
  if (!extension || !extension->present) return std::unexpected(std::string("no MIT-SHM extension"));
  // Widened before multiplying, so the product is not computed in 32 bits. A 1920x1080 area needs
  // 8,294,400 bytes.
  const std::size_t size = std::size_t{rect.w} * rect.h * 4;
  // Mode 0600 limits attaching to processes of this user and privileged ones.
  const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return std::unexpected(std::string("shmget failed"));
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    // A System V segment outlives its process until it is removed, so this path must remove it
    // too.
    shmctl(id, IPC_RMID, nullptr);
    return std::unexpected(std::string("shmat failed"));
  }
  const xcb_shm_seg_t segment = xcb_generate_id(x.get());
  // The final 0 means not read-only, since the server has to write the picture into the segment.
  // The checked request is answered before the segment is marked for removal below, so a server
  // that accepted it is already attached by then.
  const XError attach_error = request_error(x.get(), xcb_shm_attach_checked(x.get(), segment, id, 0));
  // Gone with the last detach, whatever happens below.
  shmctl(id, IPC_RMID, nullptr);
  // Collected here instead of returned at once, so that every path below reaches shmdt.
  std::expected<void, std::string> result;
  if (attach_error) {
    result = std::unexpected(x_error_text(*attach_error));
  } else {
    xcb_generic_error_t* raw_error = nullptr;
    // The reply carries no pixels: once it has arrived they are in the segment. ~0U asks for all
    // colour planes.
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        x.get(),
        xcb_shm_get_image(x.get(), x.root(), static_cast<std::int16_t>(rect.x),
                          static_cast<std::int16_t>(rect.y), static_cast<std::uint16_t>(rect.w),
                          static_cast<std::uint16_t>(rect.h), ~0U, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
        &raw_error));
    const XError error(raw_error);
    if (!reply) {
      result = std::unexpected(reply_failure(error));
    } else {
      // Must run between the reply and shmdt, as it reads straight from the segment.
      convert_rows(layout, static_cast<const std::uint8_t*>(address), std::size_t{rect.w} * rect.h, out);
    }
    // Only for an attached segment, as the server does not know the id otherwise.
    xcb_shm_detach(x.get(), segment);
    x.sync();
  }
  // Ends this process's own attachment. With the server's gone as well, the system frees the
  // segment.
  shmdt(address);
  return result;
}

// Reads the area in horizontal strips from top to bottom, one round trip each. After a failure
// `out` may hold the first strips, and capture_root then discards the whole picture. The width
// must not be 0, because the strip height is divided by it.
std::expected<void, std::string> capture_get_image(const XConnection& x, const PixelLayout& layout,
                                                   const ScreenRect& rect, std::vector<std::uint8_t>& out) {
  // At a width of 1920 a row takes 7680 bytes, so a strip has 4194304 / 7680 = 546 rows, and 1080
  // rows come as 546 and 534. The lower bound of 1 keeps the loop moving.
  const std::uint32_t rows_per_chunk =
      std::max<std::uint32_t>(1, static_cast<std::uint32_t>(kGetImageChunkBytes / (std::size_t{rect.w} * 4)));
  for (std::uint32_t row = 0; row < rect.h; row += rows_per_chunk) {
    const std::uint32_t rows = std::min(rows_per_chunk, rect.h - row);
    xcb_generic_error_t* raw_error = nullptr;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        x.get(),
        xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), static_cast<std::int16_t>(rect.x),
                      static_cast<std::int16_t>(rect.y + static_cast<std::int32_t>(row)),
                      static_cast<std::uint16_t>(rect.w), static_cast<std::uint16_t>(rows), ~0U),
        &raw_error));
    const XError error(raw_error);
    if (!reply) return std::unexpected(reply_failure(error));
    const std::size_t pixels = std::size_t{rect.w} * rows;
    // convert_rows trusts its pixel count, so a reply that is too short must be stopped here or it
    // would read past the end.
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < pixels * 4)
      return std::unexpected(std::string("short GetImage reply"));
    convert_rows(layout, xcb_get_image_data(reply.get()), pixels, out);
  }
  return {};
}

// A window's position on the root window and its size, frame decorations included.
struct Bounds {
  // Signed, because a window may begin left of the screen or above it.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Gives nothing when the window disappears before or between the two requests.
std::optional<Bounds> frame_bounds(const XConnection& x, xcb_window_t window) {
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), window), nullptr));
  if (!geometry) return std::nullopt;
  // The position in the geometry reply is relative to the parent, which may be a window manager's
  // frame, so the window's inner corner is translated to root coordinates instead.
  Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
      x.get(), xcb_translate_coordinates(x.get(), window, x.root(), 0, 0), nullptr));
  if (!origin) return std::nullopt;
  // X counts the border outside the width and height: the corner moves out by one border and each
  // side grows by two.
  const std::int32_t border = geometry->border_width;
  Bounds bounds{.x = origin->dst_x - border,
                .y = origin->dst_y - border,
                .width = geometry->width + 2 * border,
                .height = geometry->height + 2 * border};
  // left, right, top, bottom: what the window manager draws around the window.
  if (auto extents = x.u32_property(window, x.existing_atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 4);
      extents && extents->size() == 4) {
    // A window of 800x600 at 100,100 with border 1 and extents 5, 5, 30, 5 ends up at 94,69 with a
    // size of 812x637. Windows without the property keep the bounds computed so far.
    const auto& e = *extents;
    bounds.x -= static_cast<std::int32_t>(e[0]);
    bounds.y -= static_cast<std::int32_t>(e[2]);
    bounds.width += static_cast<std::int32_t>(e[0] + e[1]);
    bounds.height += static_cast<std::int32_t>(e[2] + e[3]);
  }
  return bounds;
}

// Viewable means that the window and all its ancestors are mapped. A vanished window gives false
// and leaves both outputs untouched, so callers must initialise them.
bool viewable(const XConnection& x, xcb_window_t window, bool* override_redirect = nullptr,
              bool* input_output = nullptr) {
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(x.get(), xcb_get_window_attributes(x.get(), window), nullptr));
  if (!attributes) return false;
  if (override_redirect) *override_redirect = attributes->override_redirect != 0;
  if (input_output) *input_output = attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
  return attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Cuts the window down to the captured area, both in root coordinates. Without an overlap the
// right or bottom edge is not beyond the left or top one, and the loops do nothing. With an area
// from x 1920 and a window from 1900 to 2000, columns 0 to 79 of the picture are painted. The sums
// are done in 64 bits so they cannot overflow.
void paint_black(CapturedImage& image, const ScreenRect& area, const Bounds& window) {
  const std::int64_t left = std::max<std::int64_t>(window.x, area.x);
  const std::int64_t top = std::max<std::int64_t>(window.y, area.y);
  const std::int64_t right =
      std::min<std::int64_t>(std::int64_t{window.x} + window.width, std::int64_t{area.x} + area.w);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{window.y} + window.height, std::int64_t{area.y} + area.h);
  for (std::int64_t y = top; y < bottom; ++y) {
    for (std::int64_t x = left; x < right; ++x) {
      // Root coordinates become picture coordinates by subtracting the area's corner, then a byte
      // offset at four bytes per pixel.
      const std::size_t at =
          (static_cast<std::size_t>(y - area.y) * image.width + static_cast<std::size_t>(x - area.x)) * 4;
      image.pixels[at] = image.pixels[at + 1] = image.pixels[at + 2] = 0;
      image.pixels[at + 3] = 0xff;
    }
  }
}

// The host name this program runs on; empty when it cannot be read.
std::string host_name() {
  // The last byte is never handed to gethostname, so the text stays terminated even if a long name
  // is cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

// The process behind a window: the X server's record of the client that created it (local clients
// only), else the _NET_WM_PID the client claims when it says it runs on this machine.
std::optional<std::uint32_t> window_pid(const XConnection& x, xcb_window_t window) {
  if (auto pid = client_pid(x, window)) return pid;
  auto pid = x.u32_property(window, x.existing_atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1);
  if (!pid || pid->empty()) return std::nullopt;
  auto machine = x.bytes_property(window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_ANY, 256);
  // A process id from another machine would point to an unrelated process here. A window that does
  // not name its machine counts as not local.
  if (!machine || *machine != host_name()) return std::nullopt;
  return pid->front();
}

// The class part of WM_CLASS ("instance\0Class\0"): the program's name as desktops show it.
std::string window_class(const XConnection& x, xcb_window_t window) {
  auto value = x.bytes_property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 512);
  if (!value) return "";
  const std::size_t nul = value->find('\0');
  if (nul == std::string::npos) return "";
  std::string_view rest = std::string_view(*value).substr(nul + 1);
  // "xterm\0XTerm\0" gives "XTerm". When the closing zero is missing, find returns npos and substr
  // takes everything that is left.
  return base::text::decode_utf8_lossy(rest.substr(0, rest.find('\0')));
}

// A missing list contains nothing. XCB_ATOM_NONE never matches, so a zero in the list is not
// mistaken for a state or type.
bool has_atom(const std::optional<std::vector<std::uint32_t>>& atoms, xcb_atom_t atom) {
  return atoms && atom != XCB_ATOM_NONE && std::find(atoms->begin(), atoms->end(), atom) != atoms->end();
}

// The window manager's own check window, which names itself: stale EWMH properties of a window
// manager that died are not trusted.
bool window_manager_runs(const XConnection& x) {
  const xcb_atom_t check = x.existing_atom("_NET_SUPPORTING_WM_CHECK");
  auto on_root = x.u32_property(x.root(), check, XCB_ATOM_WINDOW, 1);
  if (!on_root || on_root->empty()) return false;
  // The window named on the root must carry the same property pointing at itself. When its owner
  // has died the window is gone with it, and this read finds nothing.
  auto on_child = x.u32_property(on_root->front(), check, XCB_ATOM_WINDOW, 1);
  return on_child && !on_child->empty() && on_child->front() == on_root->front();
}

// The child of the root window that holds `window`, or `window` itself when it is one; none when
// the window is gone.
xcb_window_t top_level_of(const XConnection& x, xcb_window_t window) {
  // Climbs one parent per round trip and gives up with none after 64 levels.
  for (int depth = 0; depth < 64 && window != XCB_WINDOW_NONE; ++depth) {
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), window), nullptr));
    if (!tree) return XCB_WINDOW_NONE;
    // The root window has no parent and would come back as itself, which is why read_windows rules
    // it out before asking.
    if (tree->parent == x.root() || tree->parent == XCB_WINDOW_NONE) return window;
    window = tree->parent;
  }
  return XCB_WINDOW_NONE;
}

}  // namespace

// The title: _NET_WM_NAME (UTF-8), else WM_NAME (Latin-1 by the protocol, often UTF-8 in practice).
std::string window_title(const XConnection& x, xcb_window_t window) {
  if (auto name = x.bytes_property(window, x.existing_atom("_NET_WM_NAME"), x.existing_atom("UTF8_STRING"),
                                   kMaxTitleBytes))
    return base::text::decode_utf8_lossy(*name);
  auto name = x.bytes_property(window, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, kMaxTitleBytes);
  if (!name) return "";
  // Checked before falling back to Latin-1, because ASCII is valid in both and UTF-8 text must not
  // be encoded a second time.
  if (base::text::is_valid_utf8(*name)) return *name;
  std::string text;
  // A Latin-1 byte equals its code point: a lone 0xE9 is not valid UTF-8 and becomes "é", the
  // bytes C3 A9. The cast to unsigned char keeps bytes above 0x7F from turning negative.
  for (const char c : *name)
    base::text::append_utf8(text, static_cast<unsigned char>(c));
  return text;
}

// NaN, infinities and values up to 0.1, zero and negative ones included, become 1.0. There is no
// upper limit.
float sane_scale_factor(float scale) {
  if (!std::isfinite(scale) || !(scale > 0.1F)) return 1.0F;
  return scale;
}

// The primary monitor comes first, then the others from left to right and, at the same x, from top
// to bottom. Monitors that tie keep the order they came in. The index is the place in this order,
// so it can be assigned only after sorting: a primary at x 1920 gets 0 and its neighbour at x 0
// gets 1.
void order_monitors(std::vector<MonitorInfo>& monitors) {
  std::stable_sort(monitors.begin(), monitors.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.rect.x != b.rect.x) return a.rect.x < b.rect.x;
    return a.rect.y < b.rect.y;
  });
  for (std::size_t i = 0; i < monitors.size(); ++i)
    monitors[i].index = i;
}

// Looks for the line "Xft.dpi: N" and relates it to 96 dpi, so 144 gives 1.5. The first such line
// decides: if its number cannot be read, the search ends without a result.
std::optional<float> xft_scale(std::string_view resources) {
  std::size_t start = 0;
  while (start < resources.size()) {
    std::size_t end = resources.find('\n', start);
    // The last line may lack a newline; `start` then moves past the end and the loop stops.
    if (end == std::string_view::npos) end = resources.size();
    std::string_view line = resources.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || base::text::trim_white_space(line.substr(0, colon)) != "Xft.dpi")
      continue;
    std::string_view value = base::text::trim_white_space(line.substr(colon + 1));
    float dpi = 0;
    auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), dpi);
    // The whole value has to be a number, so "96dpi" is refused and not read as 96.
    if (error != std::errc() || rest != value.data() + value.size()) return std::nullopt;
    return dpi / 96.0F;
  }
  return std::nullopt;
}

// The RandR error is dropped in favour of the whole screen, so callers get at least one monitor.
std::expected<std::vector<MonitorInfo>, std::string> read_monitors(const XConnection& x) {
  auto monitors = randr_monitors(x);
  if (!monitors || monitors->empty()) {
    // Without RandR (or with no active monitor) the screen is the one monitor.
    const xcb_screen_t* screen = x.screen();
    monitors = std::vector<MonitorInfo>{
        {.index = 0,
         .name = "screen",
         .rect = {.x = 0, .y = 0, .w = screen->width_in_pixels, .h = screen->height_in_pixels},
         .scale_factor = 1.0F,
         .primary = true}};
  }
  const float scale = sane_scale_factor(screen_scale(x));
  // The dpi resource is a single value for the whole X screen, so the monitors cannot have
  // different scales here.
  for (MonitorInfo& monitor : *monitors)
    monitor.scale_factor = scale;
  order_monitors(*monitors);
  return monitors;
}

// `rect` is in root coordinates and must lie wholly on the screen. `hidden` holds window ids, and
// an id of 0 is skipped.
std::expected<CapturedImage, std::string> capture_root(const XConnection& x, const ScreenRect& rect,
                                                       const std::vector<std::uint32_t>& hidden) {
  const xcb_screen_t* screen = x.screen();
  // The sums are widened to 64 bits so a huge rectangle cannot wrap around and pass. The check
  // also rules out a zero width, by which capture_get_image would divide, and keeps width and
  // height within the 16 bits that the X requests have for them.
  if (rect.w == 0 || rect.h == 0 || rect.x < 0 || rect.y < 0 ||
      std::int64_t{rect.x} + rect.w > screen->width_in_pixels ||
      std::int64_t{rect.y} + rect.h > screen->height_in_pixels)
    return std::unexpected(fmt::format("the area {}x{}+{}+{} is not inside the {}x{} screen", rect.w, rect.h,
                                       rect.x, rect.y, screen->width_in_pixels, screen->height_in_pixels));
  auto layout = pixel_layout(x);
  if (!layout) return std::unexpected(std::move(layout).error());
  CapturedImage image{.width = rect.w, .height = rect.h, .pixels = {}};
  image.pixels.reserve(std::size_t{rect.w} * rect.h * 4);
  if (!capture_shm(x, *layout, rect, image.pixels)) {
    // Both ways append to the picture, so the second has to start from an empty one.
    image.pixels.clear();
    auto fallback = capture_get_image(x, *layout, rect, image.pixels);
    if (!fallback) return std::unexpected(std::move(fallback).error());
  }
  for (const std::uint32_t window : hidden) {
    if (window == XCB_WINDOW_NONE || !viewable(x, window)) continue;
    // Bounds that cannot be read mean the window has just gone. Otherwise the full rectangle is
    // painted, including parts where another window lies on top.
    if (auto bounds = frame_bounds(x, window)) paint_black(image, rect, *bounds);
  }
  return image;
}

// Gives the windows from front to back. A window has to pass all the filters in the loop, and one
// that vanishes along the way is left out without failing the list.
std::vector<WindowInfo> read_windows(const XConnection& x) {
  const bool managed = window_manager_runs(x);
  // Bottom to top. A running window manager's list holds its clients alone, even when that is none.
  std::optional<std::vector<std::uint32_t>> stack;
  if (managed)
    stack = x.u32_property(x.root(), x.existing_atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 1 << 16);
  // Reached without a window manager or when its list cannot be read. QueryTree also reports the
  // children of the root from bottom to top, so the loop below works on either source.
  if (!stack) {
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(x.get(), xcb_query_tree(x.get(), x.root()), nullptr));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    stack.emplace(children, children + xcb_query_tree_children_length(tree.get()));
  }

  xcb_window_t active = XCB_WINDOW_NONE;
  if (managed) {
    auto value = x.u32_property(x.root(), x.existing_atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 1);
    if (value && !value->empty()) active = value->front();
  }
  xcb_window_t focus_top = XCB_WINDOW_NONE;
  // Without an active window the keyboard focus decides. "None" and "pointer root" are special
  // values, not windows, and the focus may sit deep inside an application, so it is traced up to
  // its top-level window.
  if (active == XCB_WINDOW_NONE) {
    Reply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(x.get(), xcb_get_input_focus(x.get()), nullptr));
    if (focus && focus->focus != XCB_WINDOW_NONE && focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT &&
        focus->focus != x.root())
      focus_top = top_level_of(x, focus->focus);
  }

  const xcb_atom_t wm_state = x.existing_atom("_NET_WM_STATE");
  const xcb_atom_t hidden_state = x.existing_atom("_NET_WM_STATE_HIDDEN");
  const xcb_atom_t window_type = x.existing_atom("_NET_WM_WINDOW_TYPE");
  const xcb_atom_t type_desktop = x.existing_atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  // Helper windows that are left out unless they have a title (a taskbar or dock is kept).
  const xcb_atom_t tool_types[] = {x.existing_atom("_NET_WM_WINDOW_TYPE_TOOLBAR"),
                                   x.existing_atom("_NET_WM_WINDOW_TYPE_MENU"),
                                   x.existing_atom("_NET_WM_WINDOW_TYPE_UTILITY"),
                                   x.existing_atom("_NET_WM_WINDOW_TYPE_SPLASH"),
                                   x.existing_atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"),
                                   x.existing_atom("_NET_WM_WINDOW_TYPE_POPUP_MENU"),
                                   x.existing_atom("_NET_WM_WINDOW_TYPE_TOOLTIP"),
                                   x.existing_atom("_NET_WM_WINDOW_TYPE_NOTIFICATION"),
                                   x.existing_atom("_NET_WM_WINDOW_TYPE_COMBO"),
                                   x.existing_atom("_NET_WM_WINDOW_TYPE_DND")};
  // This older property has its own atom as its type, so it is read below with XCB_ATOM_ANY.
  const xcb_atom_t wm_state_icccm = x.existing_atom("WM_STATE");

  std::vector<WindowInfo> windows;
  // Walked backwards, as the stack runs from bottom to top and the front window should come first.
  for (auto it = stack->rbegin(); it != stack->rend(); ++it) {
    const xcb_window_t window = *it;
    bool override_redirect = false;
    bool input_output = false;
    if (!viewable(x, window, &override_redirect, &input_output) || !input_output) continue;
    // Without a window manager, menus and tooltips are the override-redirect windows.
    if (!managed && override_redirect) continue;
    auto states = x.u32_property(window, wm_state, XCB_ATOM_ATOM, 64);
    // A window without the state property is kept, as has_atom treats a missing list as empty.
    if (has_atom(states, hidden_state)) continue;
    if (auto icccm = x.u32_property(window, wm_state_icccm, XCB_ATOM_ANY, 2);
        icccm && !icccm->empty() && icccm->front() == 3 /* Iconic */)
      continue;
    auto types = x.u32_property(window, window_type, XCB_ATOM_ATOM, 32);
    if (has_atom(types, type_desktop)) continue;
    // Read before the helper types are checked, because a title is what saves a toolbar or utility
    // window from being left out.
    std::string title = window_title(x, window);
    if (title.empty() && std::any_of(std::begin(tool_types), std::end(tool_types),
                                     [&](xcb_atom_t t) { return has_atom(types, t); }))
      continue;
    auto bounds = frame_bounds(x, window);
    if (!bounds || bounds->width <= 0 || bounds->height <= 0) continue;
    // Parked wholly off the screen (as window managers keep their helper windows): nothing to see.
    if (bounds->x >= x.screen()->width_in_pixels || bounds->y >= x.screen()->height_in_pixels ||
        bounds->x + bounds->width <= 0 || bounds->y + bounds->height <= 0)
      continue;

    // With a known active window, foreground means having the same id. Otherwise the top-level
    // ancestors are compared, because a listed window may sit inside a frame while the focus is in
    // one of its children. When neither is known, no window is marked.
    WindowInfo info{.title = std::move(title),
                    .app_name = {},
                    .x = bounds->x,
                    .y = bounds->y,
                    .width = bounds->width,
                    .height = bounds->height,
                    .foreground = active != XCB_WINDOW_NONE
                                      ? window == active
                                      : focus_top != XCB_WINDOW_NONE && top_level_of(x, window) == focus_top,
                    .elevated = std::nullopt};
    const auto pid = window_pid(x, window);
    // The process name is preferred and the window class stands in when there is no process id or
    // no name. The name can stay empty when both fail.
    if (auto name = pid ? process_name(*pid) : std::nullopt) info.app_name = std::move(*name);
    if (info.app_name.empty()) info.app_name = window_class(x, window);
    // Our own windows (main window, HUD) are never a target for the agent's input.
    info.own = pid && *pid == static_cast<std::uint32_t>(getpid());
    // Only the foreground window is looked up. An unset `elevated` therefore means not determined,
    // which differs from false.
    if (info.foreground && pid) {
      if (auto owner = process_owner(*pid))
        info.elevated = elevated_for(*owner, static_cast<std::uint32_t>(geteuid()));
    }
    windows.push_back(std::move(info));
  }
  return windows;
}

// A process of any other user counts, not just root's: with self 1000, owners 0 and 1001 give true
// and 1000 gives false. When this program itself runs as root, the answer is false for every
// owner.
bool elevated_for(std::uint32_t owner, std::uint32_t self) {
  return self != 0 && owner != self;
}

// Asks the X-Resource extension which local process created the window. Gives nothing when the
// extension is missing, the request fails or the server reports no process id.
std::optional<std::uint32_t> client_pid(const XConnection& x, xcb_window_t window) {
  const auto* res = xcb_get_extension_data(x.get(), &xcb_res_id);
  if (!res || !res->present) return std::nullopt;
  xcb_res_client_id_spec_t spec{.client = window, .mask = XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  Reply<xcb_res_query_client_ids_reply_t> reply(
      xcb_res_query_client_ids_reply(x.get(), xcb_res_query_client_ids(x.get(), 1, &spec), nullptr));
  if (!reply) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem;
       xcb_res_client_id_value_next(&it)) {
    // The length is checked before the value is read, as an entry may come without one.
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
        xcb_res_client_id_value_value_length(it.data) >= 1)
      return *xcb_res_client_id_value_value(it.data);
  }
  return std::nullopt;
}

// Only a contradiction counts: a different machine name or a different process id. Missing
// properties are no claim, so a window that sets neither gives false, whereas window_pid needs the
// machine name before it accepts a claimed id.
bool claims_another_process(const XConnection& x, xcb_window_t window, std::uint32_t pid) {
  const auto machine = x.bytes_property(window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_ANY, 256);
  if (machine && *machine != host_name()) return true;
  const auto claimed = x.u32_property(window, x.existing_atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1);
  return claimed && !claimed->empty() && claimed->front() != pid;
}

// Gives nothing when the process has ended: the file does not open and the loop never runs.
std::optional<std::uint32_t> process_owner(std::uint32_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    // Real, effective, saved and file-system ids; the effective one decides what the process may do.
    std::istringstream fields(line.substr(4));
    std::uint32_t real = 0;
    std::uint32_t effective = 0;
    // For "Uid: 1000 0 0 0", a program started by user 1000 with root's rights, this returns 0.
    if (fields >> real >> effective) return effective;
    return std::nullopt;
  }
  return std::nullopt;
}

// The executable link comes first because the kernel cuts the name in comm to 15 characters. The
// link of another user's process usually cannot be read, and then comm is what remains.
std::optional<std::string> process_name(std::uint32_t pid) {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error);
  if (!error && !exe.filename().empty()) {
    // The suffix is 10 characters long with its leading space, so "foo (deleted)" is cut back to
    // "foo".
    std::string name = exe.filename().string();
    // A replaced executable reads "name (deleted)".
    if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    return base::text::decode_utf8_lossy(name);
  }
  std::ifstream comm(fmt::format("/proc/{}/comm", pid));
  std::string name;
  if (std::getline(comm, name) && !name.empty()) return base::text::decode_utf8_lossy(name);
  return std::nullopt;
}

}  // namespace tolvar::computer_use::x11
