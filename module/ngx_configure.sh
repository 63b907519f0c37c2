#!/usr/bin/env bash
# Runs the configure script of Debian's nginx module build tree
# (/usr/share/nginx/src, package nginx-dev) with Debian's own flags, so that
# the generated ngx_auto_config.h, and with it the module signature, match
# /usr/sbin/nginx.  Everything is written under BUILD_DIR; the system tree
# is only read.
#   ngx_configure.sh BUILD_DIR MODULE_DIR...
set -euo pipefail
build=$1; shift
src=/usr/share/nginx/src
[ -x "$src/configure" ] || { echo "ngx_configure: $src/configure missing (install nginx-dev)" >&2; exit 1; }
mkdir -p "$build"
adds=()
for m in "$@"; do adds+=("--add-dynamic-module=$m"); done
cd "$src"
. ./conf_flags
./configure \
  --with-cc-opt="$(dpkg-buildflags --get CFLAGS) -fPIC $(dpkg-buildflags --get CPPFLAGS)" \
  --with-ld-opt="$(dpkg-buildflags --get LDFLAGS) -fPIC" \
  "${NGX_CONF_FLAGS[@]}" "${adds[@]}" --builddir="$build" > "$build/configure.log" 2>&1 \
  || { tail -20 "$build/configure.log" >&2; exit 1; }
