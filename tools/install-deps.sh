#!/usr/bin/env bash
# Installs the Debian packages the build, the demo service and the tests need.
# Skips apt entirely when every package is already installed.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build openssl
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev libarchive-dev
  libicu-dev libexpected-dev libcpp-httplib-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  librsvg2-bin desktop-file-utils appstream lintian dpkg-dev
  xvfb xauth openbox xdotool wmctrl x11-utils imagemagick dbus dbus-x11 at-spi2-core
  sway wtype grim libwayland-dev libxkbcommon-dev libepoxy-dev libatspi2.0-dev
  minisign clang clang-format clang-tidy libclang-rt-14-dev curl tar gzip policykit-1 util-linux xdg-utils nodejs
  tesseract-ocr strace hunspell-en-us libxml2-utils poppler-utils
  libglib2.0-bin
  bubblewrap xdg-dbus-proxy
  tinyproxy dconf-service dconf-cli gsettings-desktop-schemas glib-networking
  glib-networking-services libproxy1-plugin-webkit libproxy1-plugin-kconfig libkf5config-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
