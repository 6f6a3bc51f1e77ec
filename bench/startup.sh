#!/usr/bin/env bash
# Start-up time and peak memory of the commands every user runs first, beside
# an empty process and other platform command-line tools when this machine has
# them.
#   bench/startup.sh [path/to/tovra]
# `version` always asks the download site for the latest release; here it asks
# a closed loopback port, so the figure is the program's and not the network's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tovra=${1:-$top/${TOVRA_BUILD_DIR:-build}/cli/cmd/tovra/tovra}
command -v hyperfine >/dev/null || { echo "hyperfine is not installed (scripts/setup installs it)" >&2; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

# Set for every command rather than through env(1), whose own start would
# count in the figure of `version`.
export HOME=$home TOVRA_DOWNLOADS_URL=https://127.0.0.1:9
cmds=("/bin/true" "$tovra --help" "$tovra version" "$tovra completion bash")
for peer in kubectl gh helm; do
  command -v "$peer" >/dev/null && cmds+=("$peer --help")
done
table=$(mktemp)
hyperfine -N --warmup 10 --runs 200 --export-markdown "$table" "${cmds[@]}" >/dev/null 2>&1
cat "$table"
rm -f "$table"

echo
echo "| command | peak memory (KiB) |"
echo "|:---|---:|"
for c in "${cmds[@]}"; do
  # /usr/bin/time writes its figure last on standard error.
  kib=$( { /usr/bin/time -f '%M' $c >/dev/null; } 2>&1 | tail -n 1)
  echo "| \`$c\` | $kib |"
done
