#!/usr/bin/env bash
# Whether start-up grows with the size of the command tree: `--help` and
# `version` of a program whose tree has 50, 200 and 400 commands, built as
# tovra builds its own, beside an empty process.
#   bench/tree_startup.sh        (TOVRA_BUILD_DIR picks the build, default build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
prog=$top/${TOVRA_BUILD_DIR:-build}/bench/tree_startup
[ -x "$prog" ] || { echo "$prog is not built" >&2; exit 1; }
command -v hyperfine >/dev/null || { echo "hyperfine is not installed (scripts/setup installs it)" >&2; exit 1; }

cmds=(/bin/true)
for n in 50 200 400; do cmds+=("$prog $n --help" "$prog $n version"); done
table=$(mktemp)
hyperfine -N --warmup 10 --runs 300 --export-markdown "$table" "${cmds[@]}" >/dev/null 2>&1
cat "$table"
rm -f "$table"

echo
echo "| command | instructions (valgrind) | peak memory (KiB) |"
echo "|:---|---:|---:|"
for c in "${cmds[@]}"; do
  ir=-
  if command -v valgrind >/dev/null; then
    ir=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null $c 2>&1 >/dev/null |
      sed -n 's/.*Collected : //p')
  fi
  kib=$( { /usr/bin/time -f '%M' $c >/dev/null; } 2>&1 | tail -n 1)
  echo "| \`$c\` | $ir | $kib |"
done
