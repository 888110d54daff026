#!/usr/bin/env bash
# Installs the build into a DESTDIR and builds the Debian package from it:
# both must hold the binary, the man page, the systemd units and the examples,
# the package must list the libraries it needs, and the units must pass
# systemd-analyze verify where that is available.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expected=(
  ./usr/bin/vorl-tunnel
  ./usr/share/man/man1/vorl-tunnel.1
  ./usr/lib/systemd/system/vorl-tunnel-server.service
  ./usr/lib/systemd/system/vorl-tunnel-client@.service
  ./usr/share/doc/vorl-tunnel/examples/server.json
  ./usr/share/doc/vorl-tunnel/examples/client.json
  ./usr/share/doc/vorl-tunnel/examples/client.yaml
  ./usr/share/doc/vorl-tunnel/examples/redir.json
  ./usr/share/doc/vorl-tunnel/examples/client-servers.yaml
)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/root" && find . -type f | sort) >"$work/installed"
for f in "${expected[@]}"; do
  grep -qxF "$f" "$work/installed" || fail "DESTDIR install lacks $f"
done
"$work/root/usr/bin/vorl-tunnel" -v | grep -q "vorl-tunnel Version: 1.0" || fail "installed binary does not run"
grep -q '^\.SH CONFIGURATION' "$work/root/usr/share/man/man1/vorl-tunnel.1" || fail "man page has no CONFIGURATION section"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/pkg/*.deb 2>/dev/null | head -n 1)
if [ -z "$deb" ]; then
  fail "no .deb was built"
else
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort >"$work/packaged"
  diff -u "$work/installed" "$work/packaged" || fail "the package's files differ from the DESTDIR install"
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  for lib in libc6 libssl3 libyaml-cpp; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib"
  done
fi

if command -v systemd-analyze >/dev/null; then
  # The units name /usr/bin/vorl-tunnel; verify them against the installed copy.
  mkdir "$work/units"
  for u in "$work"/root/usr/lib/systemd/system/*.service; do
    sed "s|/usr/bin/vorl-tunnel|$work/root/usr/bin/vorl-tunnel|g" "$u" >"$work/units/$(basename "$u")"
  done
  cp "$work/units/vorl-tunnel-client@.service" "$work/units/vorl-tunnel-client@demo.service"
  systemd-analyze verify --man=no "$work/units/vorl-tunnel-server.service" \
    "$work/units/vorl-tunnel-client@demo.service" || fail "systemd-analyze verify"
else
  echo "systemd-analyze not available: units not verified"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install tree and package are complete"
