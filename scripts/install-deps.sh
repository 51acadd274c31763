#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent: packages already present are left alone and `apt-get update` runs at most once.
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential g++ cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 clang-format clang-format-14
  # the fuzz targets: clang with its libFuzzer runtime (scripts/fuzz-sse.sh)
  clang-16 libclang-rt-16-dev
  # base libraries
  libfmt-dev libspdlog-dev nlohmann-json3-dev libicu-dev libpcre2-dev
  # the local store, and the sqlite3 program its schema check and benchmark compare against
  libsqlite3-dev sqlite3
  # HTTP client
  libcurl4-openssl-dev
  # the bridge between windows and core: HTTP server on the GLib main loop, the front end's Brotli files,
  # and curl, which its tests drive it with
  libsoup-3.0-dev libbrotli-dev curl
  # screenshots: JPEG and PNG encoding, and ImageMagick, which the tests and benchmark compare against
  libjpeg62-turbo-dev libpng-dev imagemagick
  # the key store: the Secret Service client, and the vault's cipher and key derivation
  libsecret-1-dev libsodium-dev libargon2-dev
  # tools the tests compare against
  tzdata diffutils patch ripgrep findutils
  # the key-store tests: a Secret Service with its command-line client, and an independent reader and
  # writer of the vault built on Debian's Python bindings of libsodium and Argon2
  gnome-keyring libsecret-tools python3-nacl python3-argon2
  # the file tools' full-disk test: ext4 and ext2 images, loop-mounted
  e2fsprogs mount
  # the interpreters of the shell tool, and `ps` for its tests
  bash dash procps util-linux coreutils
  # the proxy the HTTP client tests route through
  tinyproxy
  # the web server web_fetch's end-to-end tests fetch from, and the tool that makes its certificates
  nginx openssl
  # the desktop backend: XCB with RandR, MIT-SHM, XTest, X-Resource and XKB
  libxcb1-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-xtest0-dev libxcb-res0-dev libxcb-xkb-dev
  # what its tests compare against: xdotool, wmctrl, xinput, xprop and xwininfo (x11-utils), xrandr,
  # xmodmap, xrdb and xset (x11-xserver-utils), setxkbmap (x11-xkb-utils), and a window manager; and
  # programs that cannot answer the typist's pings: xterm, xev (x11-utils) and Tk's wish
  xdotool wmctrl xinput x11-utils x11-xserver-utils x11-xkb-utils openbox xterm tk
  # the windows, the tray and the hotkey: GTK 3 with WebKitGTK 4.1, the Ayatana tray icon and Xlib for
  # the key grab
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libx11-dev
  # test hosts, and the tray host of the program's desktop test (Debian's GObject bindings for Python)
  xvfb xauth dbus python3-gi
  # the desktop test presses the page's buttons as a screen reader does: the accessibility bus and its
  # registry, and their GObject bindings for Python
  at-spi2-core gir1.2-atspi-2.0
  # the front end's browser probes: Chromium (driven by playwright-core from npm), a colour emoji
  # font, so the page's symbols show in its screenshots, and fontconfig's fc-list, which tells the
  # glyph probe what the installed fonts hold
  chromium fonts-noto-color-emoji fontconfig
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The machine image may bring its own Node.js (with npm inside); Debian's is the fallback.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
