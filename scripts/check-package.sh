#!/usr/bin/env bash
# Installs the library of a build into a fresh prefix and builds the C consumer in
# examples/c-consumer against the installed package, once through pkg-config and once through
# CMake's find_package, then runs both. Extra arguments are compiler flags for the consumer
# (the sanitizers the library was built with).
#   scripts/check-package.sh BUILD_DIR [CFLAG...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
shift
flags=("$@")
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libtarvo.so' | head -n 1)")
test -f "$prefix/include/tarvo/tarvo.h"
test -f "$libdir/pkgconfig/tarvo.pc"

echo "--- consumer through pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror "${flags[@]}" examples/c-consumer/main.c \
  $(pkg-config --cflags --libs tarvo) -Wl,-rpath,"$libdir" -o "$work/pkgconfig-consumer"
"$work/pkgconfig-consumer"

echo "--- consumer through find_package(Tarvo)"
cmake -S examples/c-consumer -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/c_consumer"
echo "package: ok"
