#!/usr/bin/env bash
# The installed layout and the Debian package:
#   package_test.sh BUILD_DIR
# `cmake --install` into a scratch prefix puts the program, the example
# configuration, the man page and the user unit in place; `cpack -G DEB`
# builds a package that declares its library dependencies; as root the package
# is installed with dpkg, run from /usr/bin, its unit checked by
# systemd-analyze, and removed again. The man page names every command-line
# option and configuration section, and it and the package name the version
# the program gives.
set -euo pipefail
build="$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)"
root="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
installed_by_test=0
cleanup() {
  if ((installed_by_test)); then dpkg -r wardline >/dev/null 2>&1 || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
ok() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

# 1. cmake --install
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/wardline share/wardline/wardline.yaml share/man/man1/wardline.1 lib/systemd/user/wardline.service; do
  [[ -e "$prefix/$f" ]] || fail "cmake --install: $f missing"
done
if grep -qx "ExecStart=$prefix/bin/wardline --config %h/.config/wardline/wardline.yaml" \
  "$prefix/lib/systemd/user/wardline.service"; then
  ok "cmake --install: program, example configuration, man page, unit naming the installed program"
else
  fail "cmake --install: unit ExecStart: $(grep ExecStart "$prefix/lib/systemd/user/wardline.service")"
fi
if "$prefix/bin/wardline" --check --config "$prefix/share/wardline/wardline.yaml" >"$tmp/check.out" 2>&1; then
  ok "the installed example configuration passes --check"
else
  fail "the installed example configuration: $(cat "$tmp/check.out")"
fi

# 2. The man page against the help text, the version and the example configuration.
help="$("$prefix/bin/wardline" --help)"
version="$("$prefix/bin/wardline" --version)"
if [[ "$(head -1 "$prefix/share/man/man1/wardline.1")" == *"\"$version\""* ]]; then
  ok "the man page names the program's version ($version)"
else
  fail "the man page's title line names another version than \"$version\": $(head -1 "$prefix/share/man/man1/wardline.1")"
fi
missing=""
for option in $(grep -oE -- '--[a-z][a-z-]+' <<<"$help" | sort -u); do
  grep -qF -- "${option//-/\\-}" "$prefix/share/man/man1/wardline.1" || missing+=" $option"
done
for section in $(grep -oE '^[a-z_]+:' "$root/config/default.yaml" | tr -d : | sort -u); do
  grep -qE "^\.B(R)? .*$section" "$prefix/share/man/man1/wardline.1" || missing+=" $section"
done
if [[ -z "$missing" ]]; then
  ok "the man page names every option and configuration section"
else
  fail "the man page lacks:$missing"
fi

# 3. The Debian package.
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/deb" >"$tmp/cpack.log" 2>&1) ||
  { fail "cpack -G DEB: $(tail -5 "$tmp/cpack.log")"; exit 1; }
deb="$(ls "$tmp"/deb/wardline_*.deb)"
depends="$(dpkg-deb -f "$deb" Depends)"
if [[ "wardline $(dpkg-deb -f "$deb" Version)" == "$version" ]]; then
  ok "the package's version is the program's"
else
  fail "the package's version $(dpkg-deb -f "$deb" Version), the program's \"$version\""
fi
if [[ "$depends" == *libcurl4* && "$depends" == *libnghttp2* && "$depends" == *libyaml-cpp* && "$depends" == *libsqlite3-0* ]]; then
  ok "the package declares its libraries: $depends"
else
  fail "the package's Depends: $depends"
fi
if [[ $(id -u) -eq 0 ]]; then
  if dpkg-query -W wardline >/dev/null 2>&1; then
    fail "a wardline package is installed already; not touching it"
  else
    installed_by_test=1
    dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || fail "dpkg -i: $(tail -5 "$tmp/dpkg.log")"
    if [[ "$(/usr/bin/wardline --version)" == "$version" ]]; then
      ok "dpkg -i installs it; /usr/bin/wardline --version runs"
    else
      fail "installed /usr/bin/wardline --version: $(/usr/bin/wardline --version 2>&1)"
    fi
    if systemd-analyze verify /usr/lib/systemd/user/wardline.service >"$tmp/verify.log" 2>&1; then
      ok "systemd-analyze verify accepts the unit"
    else
      fail "systemd-analyze verify: $(cat "$tmp/verify.log")"
    fi
    dpkg -r wardline >/dev/null 2>&1 && installed_by_test=0
    [[ ! -e /usr/bin/wardline ]] || fail "dpkg -r left /usr/bin/wardline"
  fi
else
  # Without root the package is unpacked instead of installed.
  dpkg-deb -x "$deb" "$tmp/root"
  if [[ "$("$tmp/root/usr/bin/wardline" --version)" == "$version" ]]; then
    ok "the unpacked package's program runs (not root: dpkg -i skipped)"
  else
    fail "unpacked /usr/bin/wardline --version"
  fi
fi

((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
