#!/usr/bin/env bash
# Installs the build into a folder of its own, compiles a C program against
# the installed header and pkg-config file only, and runs it for a fresh
# user: it must print the sample token's ID and its first two codes.
# usage: c_api_test.sh BUILD_DIR PROGRAM.c TOKEN.xml
set -euo pipefail
build="$1" program="$2" token="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
# lib/pkgconfig, or lib/<multiarch>/pkgconfig in a build configured for
# the prefix /usr (as scripts/package leaves it).
pc="$(find "$work/prefix" -name xelaccess-sdk.pc -print -quit)"
[ -n "$pc" ] || { echo "no xelaccess-sdk.pc was installed" >&2; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$work/program" "$program" \
  $(pkg-config --cflags --libs xelaccess-sdk)

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" XEL_MACHINE_ROOT="$work/machine"
mkdir -p "$HOME" "$XEL_MACHINE_ROOT"
output="$("$work/program" "$token" 4721-9034-5518)"
expected=$'token XEL-SAMPLE-0001\n755224\n287082'
if [ "$output" != "$expected" ]; then
  printf 'unexpected output:\n%s\nexpected:\n%s\n' "$output" "$expected" >&2
  exit 1
fi
echo "C program: $output" | tr '\n' ' '
echo
