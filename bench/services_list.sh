#!/usr/bin/env bash
# The whole road of the command users run most, `tovra services list`: start-up,
# configuration and caches, the regional client and one list request, against
# the loopback test platform seeded with N services; beside it `kubectl get
# --raw` of the same list from the same server when kubectl is installed.
#   bench/services_list.sh [N]        (TOVRA_BUILD_DIR picks the build, default build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/${TOVRA_BUILD_DIR:-build}
tovra=$build/cli/cmd/tovra/tovra
platform=$build/tests/platform/tovra-test-platform
count=${1:-50}
for f in "$tovra" "$platform"; do
  [ -x "$f" ] || { echo "$f is not built" >&2; exit 1; }
done

run=$(mktemp -d)
source "$top/bench/platform.sh"
trap 'stopPlatform; rm -rf "$run"' EXIT

python3 - "$count" >"$run/regional.json" <<'EOF'
import json, sys
n = int(sys.argv[1])
services = [{
    "apiVersion": "tovra.io/v1alpha1", "kind": "TovraService",
    "metadata": {"name": f"service-{i:03}", "namespace": "p1", "generation": 1,
                 "creationTimestamp": "2030-01-01T00:00:00Z"},
    "spec": {"containers": [{"image": f"registry.example/service-{i:03}:1.{i}",
                             "env": [{"name": "A", "value": "1"}]}],
             "storeConfig": {"store": {"name": "main-store"}}},
    "status": {"summary": "Ready", "replicas": 3}} for i in range(n)]
print(json.dumps({"objects": services}))
EOF
benchFixture "$run/regional.json" "$run/fixture.json"

startPlatform "$run/fixture.json"
home=$run/home
signedInHome "$home"

list="env HOME=$home $tovra services list"
# The first run fills the caches (access token, project, regions), as a user's
# earlier commands would have.
$list >/dev/null
rows=$($list | wc -l)
[ "$rows" -eq $((count + 1)) ] || { echo "expected $count services, got $((rows - 1))" >&2; exit 1; }

names=("tovra services list" "tovra services list -o json")
cmds=("$list" "$list -o json")
if command -v kubectl >/dev/null; then
  # Any bearer token passes the test platform's resource API.
  names+=("kubectl get --raw (same list, same server)")
  cmds+=("env HOME=$home kubectl get --raw /apis/tovra.io/v1alpha1/namespaces/p1/tovraservices \
--server https://localhost:$regional --certificate-authority $run/regional-ca.pem --token bench")
fi

echo "$count services, one region over HTTPS on loopback"
if command -v hyperfine >/dev/null; then
  args=()
  for i in "${!cmds[@]}"; do args+=(-n "${names[$i]}" "${cmds[$i]}"); done
  hyperfine -N --style none --warmup 5 --runs 100 --export-markdown "$run/result.md" "${args[@]}" \
    >/dev/null
  cat "$run/result.md"
else
  echo "| command | mean of 50 runs (ms) |"
  echo "|:---|---:|"
  for i in "${!cmds[@]}"; do
    start=$(date +%s%N)
    for _ in $(seq 1 50); do ${cmds[$i]} >/dev/null; done
    echo "| \`${names[$i]}\` | $(( ($(date +%s%N) - start) / 50000000 )) |"
  done
fi
