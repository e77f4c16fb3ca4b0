#!/bin/sh
# Runs Windows node.exe under Wine and passes its output and exit status on.
#
# usage: run-windows-node.sh EMULATOR [--renamed COPY] NODE_EXE ARGS...
#
# Under Wine, node.exe fails to write to a Linux pipe (EBADF), which is what ctest gives it, so its
# output goes to files first. With --renamed, node.exe runs from a copy under another file name.
set -eu
emulator=$1
shift
copy=
if [ "$1" = --renamed ]; then
  copy=$2
  shift 2
fi
node=$1
shift
if [ -n "$copy" ]; then
  if [ ! -f "$copy" ] || [ "$node" -nt "$copy" ]; then
    cp "$node" "$copy.tmp"
    mv "$copy.tmp" "$copy"
  fi
  node=$copy
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
"$emulator" "$node" "$@" </dev/null >"$out/stdout" 2>"$out/stderr" || status=$?
cat "$out/stdout"
cat "$out/stderr" >&2
exit "$status"
