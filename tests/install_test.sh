#!/usr/bin/env bash
# Installs the build into a DESTDIR and builds the Debian package from it, as
# an operator would:
# - both hold the binary, the man page, the systemd units, the system account
#   (sysusers.d) and the configuration directory's owners (tmpfiles.d), the
#   examples, the copyright file and the changelog, and the package lists the
#   libraries it needs;
# - the units start the installed binary, for /usr and for any other prefix;
# - the binary carries Debian's hardening: PIE, full RELRO with BIND_NOW, the
#   stack protector and _FORTIFY_SOURCE (readelf);
# - sysusers.d and tmpfiles.d give a fresh root the account and a configuration
#   directory root:vorl-tunnel 0750 (systemd-sysusers, systemd-tmpfiles --root).
# Where the tool is installed (scripts/setup.sh installs them; each check says
# when it is skipped): lintian finds no error in the package, mandoc -Tlint no
# warning in the man page beyond the empty paragraphs scdoc writes, and
# systemd-analyze verifies the units and rates the server's exposure 2.5 or less.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expected=(
  ./usr/bin/vorl-tunnel
  ./usr/share/man/man1/vorl-tunnel.1.gz
  ./usr/lib/systemd/system/vorl-tunnel-server.service
  ./usr/lib/systemd/system/vorl-tunnel-client@.service
  ./usr/lib/sysusers.d/vorl-tunnel.conf
  ./usr/lib/tmpfiles.d/vorl-tunnel.conf
  ./usr/share/doc/vorl-tunnel/copyright
  ./usr/share/doc/vorl-tunnel/changelog.gz
  ./usr/share/doc/vorl-tunnel/examples/server.json
  ./usr/share/doc/vorl-tunnel/examples/client.json
  ./usr/share/doc/vorl-tunnel/examples/client.yaml
  ./usr/share/doc/vorl-tunnel/examples/redir.json
  ./usr/share/doc/vorl-tunnel/examples/client-servers.yaml
  ./usr/share/doc/vorl-tunnel/examples/server-clients.json
  ./usr/share/doc/vorl-tunnel/examples/clients.yaml
  ./usr/share/doc/vorl-tunnel/examples/client-named.yaml
)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
skip() { echo "SKIPPED: $*"; }

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
(cd "$work/root" && find . -type f | sort) >"$work/installed"
for f in "${expected[@]}"; do
  grep -qxF "$f" "$work/installed" || fail "DESTDIR install lacks $f"
done
bin="$work/root/usr/bin/vorl-tunnel"
"$bin" -v | grep -q "vorl-tunnel Version: 1.0" || fail "installed binary does not run"
zgrep -q '^\.SH CONFIGURATION' "$work/root/usr/share/man/man1/vorl-tunnel.1.gz" ||
  fail "man page has no CONFIGURATION section"

# Every program a unit starts is the installed binary (or the shell), under
# the prefix the installation was given.
units_start() {  # ROOT PREFIX: checks the units installed under ROOT/PREFIX
  local root=$1 prefix=$2 unit paths p
  for unit in "$root$prefix"/lib/systemd/system/vorl-tunnel-{server,client@}.service; do
    [ -f "$unit" ] || { fail "no unit $unit"; continue; }
    paths=$(grep -o '/[^ ;]*vorl-tunnel[^ ;/]*' <(grep '^ExecStart=' "$unit") | grep -v '/etc/' | sort -u)
    [ -n "$paths" ] || fail "$(basename "$unit") starts no vorl-tunnel"
    for p in $paths; do
      [ "$p" = "$prefix/bin/vorl-tunnel" ] || fail "$(basename "$unit") under prefix $prefix starts $p"
      [ -x "$root$p" ] || fail "$(basename "$unit") starts $p, which the installation does not hold"
    done
  done
}
units_start "$work/root" /usr
cmake --install "$build" --prefix "$work/opt/vorl" >/dev/null
units_start "" "$work/opt/vorl"

# Hardening of the installed binary, as dpkg-buildflags asks for it.
if command -v readelf >/dev/null; then
  readelf -h "$bin" | grep -q 'Type: *DYN' || fail "binary is not position independent (PIE)"
  readelf -lW "$bin" | grep -q GNU_RELRO || fail "binary has no RELRO segment"
  readelf -dW "$bin" | grep -Eq 'BIND_NOW|FLAGS_1.*NOW' || fail "binary is not linked with -z now"
  readelf --dyn-syms -W "$bin" >"$work/dynsyms"
  grep -q '__stack_chk_fail' "$work/dynsyms" || fail "binary has no stack protector"
  grep -Eq '__[a-z_0-9]+_chk(@| )' <(grep -v __stack_chk_fail "$work/dynsyms") ||
    fail "binary calls no fortified function (_FORTIFY_SOURCE)"
else
  skip "readelf not installed: hardening not checked"
fi

# The account and the configuration directory, made in a fresh root; a
# directory already there (root:root 0755, as a hand-made one) is corrected.
if command -v systemd-sysusers >/dev/null && command -v systemd-tmpfiles >/dev/null; then
  for existing in no yes; do
    fresh="$work/fresh-$existing"
    mkdir -p "$fresh/etc"
    [ "$existing" = no ] || install -d -m 0755 "$fresh/etc/vorl-tunnel"
    systemd-sysusers --root="$fresh" "$work/root/usr/lib/sysusers.d/vorl-tunnel.conf" 2>/dev/null ||
      fail "systemd-sysusers failed"
    systemd-tmpfiles --root="$fresh" --create "$work/root/usr/lib/tmpfiles.d/vorl-tunnel.conf" ||
      fail "systemd-tmpfiles failed"
    gid=$(awk -F: '$1 == "vorl-tunnel" {print $3}' "$fresh/etc/group")
    uid=$(awk -F: '$1 == "vorl-tunnel" {print $3}' "$fresh/etc/passwd")
    [ -n "$uid" ] && [ -n "$gid" ] || fail "sysusers.d made no vorl-tunnel user and group"
    got=$(stat -c '%a %u %g' "$fresh/etc/vorl-tunnel" 2>/dev/null || echo none)
    [ "$got" = "750 0 $gid" ] || fail "/etc/vorl-tunnel (already there: $existing) is '$got', wanted '750 0 $gid'"
  done
else
  skip "systemd-sysusers or systemd-tmpfiles not installed: account and directory not checked"
fi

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
  dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './postinst' || fail "the package has no postinst"
  if command -v lintian >/dev/null; then
    lintian --no-cfg "$deb" >"$work/lintian" 2>&1 || true
    cat "$work/lintian"
    ! grep -q '^E: ' "$work/lintian" || fail "lintian reports errors"
  else
    skip "lintian not installed: package not linted"
  fi
fi

if command -v mandoc >/dev/null; then
  # scdoc writes a paragraph macro after each heading and list item, which mandoc skips.
  zcat "$work/root/usr/share/man/man1/vorl-tunnel.1.gz" | mandoc -Tlint -W warning 2>&1 |
    grep -v 'skipping paragraph macro' >"$work/mandoc" || true
  if [ -s "$work/mandoc" ]; then
    cat "$work/mandoc"
    fail "mandoc -Tlint warns about the man page"
  fi
else
  skip "mandoc not installed: man page not linted"
fi

if command -v systemd-analyze >/dev/null; then
  # The units name /usr/bin/vorl-tunnel; verify them against the installed copy.
  mkdir "$work/units"
  for u in "$work"/root/usr/lib/systemd/system/*.service; do
    sed "s|/usr/bin/vorl-tunnel|$bin|g" "$u" >"$work/units/$(basename "$u")"
  done
  cp "$work/units/vorl-tunnel-client@.service" "$work/units/vorl-tunnel-client@demo.service"
  systemd-analyze verify --man=no "$work/units/vorl-tunnel-server.service" \
    "$work/units/vorl-tunnel-client@demo.service" || fail "systemd-analyze verify"
  # --threshold counts in tenths: 25 is an exposure of 2.5.
  for u in vorl-tunnel-server.service vorl-tunnel-client@demo.service; do
    systemd-analyze security --offline=yes --threshold=25 "$work/units/$u" >"$work/security" 2>&1 ||
      { tail -n 1 "$work/security"; fail "$u: exposure above 2.5"; }
    tail -n 1 "$work/security"
  done
else
  skip "systemd-analyze not available: units not verified"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install tree and package are complete"
