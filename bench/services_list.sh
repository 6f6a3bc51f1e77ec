#!/usr/bin/env bash
# The whole road of the command users run most, `tovra services list`: start-up,
# configuration and caches, the regional client and one list request, against
# the loopback test platform seeded with N services (and N routes and secrets);
# beside each read one `curl` of the same request (same CA, a bearer header)
# and `kubectl get --raw` of it when kubectl is installed, each row with its
# ratio to that curl. Then `services list` on the cold road (nothing cached: the access
# token, the project and its regions looked up first), with the calls it made.
#   bench/services_list.sh [N]        (TOVRA_BUILD_DIR picks the build, default build)
#   BEFORE=path/to/tovra bench/services_list.sh   another build's program beside, in the same run
#   READS=1 bench/services_list.sh    `services list` alone
#   LAYOUT=file bench/services_list.sh   no figures: the functions these reads and the start-up
#                                        commands run, into file (cli/cmd/tovra/hot_functions.txt)
set -euo pipefail
source "$(dirname "$0")/platform.sh"
count=${1:-50}
benchStart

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
routes = [{
    "apiVersion": "tovra.io/v1alpha1", "kind": "TovraRoute",
    "metadata": {"name": f"route-{i:03}", "namespace": "p1",
                 "labels": {"app.kubernetes.io/part-of": f"service-{i:03}"}},
    "spec": {"host": f"service-{i:03}.example.com",
             "routes": [{"prefix": "/", "route": {"service": f"service-{i:03}"}}]}}
    for i in range(n)]
secrets = [{
    "apiVersion": "tovra.io/v1alpha1", "kind": "TovraSecret",
    "metadata": {"name": f"secret-{i:03}", "namespace": "p1"},
    "spec": {"type": "generic", "data": {"password": "c2VjcmV0"}}} for i in range(n)]
print(json.dumps({"objects": services + routes + secrets}))
EOF
benchFixture "$run/regional.json" "$run/fixture.json"

startPlatform "$run/fixture.json"
home=$run/home
signedInHome "$home"

tovraIn="env HOME=$home $tovra"
# The first run fills the caches (access token, project, regions), as a user's
# earlier commands would have.
$tovraIn services list >/dev/null
rows=$($tovraIn services list | wc -l)
[ "$rows" -eq $((count + 1)) ] || { echo "expected $count services, got $((rows - 1))" >&2; exit 1; }

api=/apis/tovra.io/v1alpha1/namespaces/p1
reads=("services list:tovraservices" "services get service-000:tovraservices/service-000"
  "routes list:tovraroutes" "secrets list:tovrasecrets")
names=()
cmds=()
curls=() # the index of the curl row each row is measured against
for read in "${reads[@]:0:${READS:-${#reads[@]}}}"; do
  command=${read%%:*}
  path=$api/${read#*:}
  c=${#names[@]}
  names+=("curl (same request)")
  cmds+=("curl -sS -o /dev/null --cacert $run/regional-ca.pem -H Authorization:Bearer\ bench \
https://localhost:$regional$path")
  curls+=("$c")
  names+=("tovra $command" "tovra $command -o json")
  cmds+=("$tovraIn $command" "$tovraIn $command -o json")
  curls+=("$c" "$c")
  if [ -n "${BEFORE:-}" ]; then
    names+=("before: tovra $command")
    cmds+=("env HOME=$home $BEFORE $command")
    curls+=("$c")
  fi
  if command -v kubectl >/dev/null; then
    # Any bearer token passes the test platform's resource API.
    names+=("kubectl get --raw (same request)")
    cmds+=("env HOME=$home kubectl get --raw $path --server https://localhost:$regional \
--certificate-authority $run/regional-ca.pem --token bench")
    curls+=("$c")
  fi
done

if [ -n "${LAYOUT:-}" ]; then
  # Not a measurement: every function these reads and the start-up commands run, for the
  # link of the program to gather in one stretch of its text (cli/cmd/tovra/CMakeLists.txt).
  command -v valgrind >/dev/null || { echo "valgrind is not installed (scripts/setup installs it)" >&2; exit 1; }
  runs=()
  for read in "${reads[@]}"; do runs+=("${read%%:*}" "${read%%:*} -o json"); done
  runs+=("--help" "version" "completion bash")
  for i in "${!runs[@]}"; do
    # shellcheck disable=SC2086 # the words of the command
    env HOME="$home" TOVRA_DOWNLOADS_URL=https://127.0.0.1:9 valgrind --tool=callgrind \
      --demangle=no --callgrind-out-file="$run/calls.$i" "$tovra" ${runs[$i]} >/dev/null 2>&1
  done
  python3 - "$tovra" "$run"/calls.* >"$LAYOUT" <<'EOF'
import collections, re, subprocess, sys
# The functions of the program itself (not of the C library), by name.
symbols = set()
nm = subprocess.run(["nm", "--defined-only", sys.argv[1]], capture_output=True, text=True)
for line in nm.stdout.splitlines():
    fields = line.split()
    if len(fields) == 3 and fields[1] in "tTwW":
        symbols.add(fields[2])
runs = collections.Counter()
for profile in sys.argv[2:]:
    seen = set()
    for line in open(profile):
        m = re.match(r"c?fn=\(\d+\) (\S+)", line)
        if m:
            seen.add(re.sub(r"'\d+$", "", m.group(1)))
    runs.update(seen & symbols)
# What most runs share first, so that it is densest.
for name, _ in sorted(runs.items(), key=lambda item: (-item[1], item[0])):
    print(name)
EOF
  echo "$(wc -l <"$LAYOUT") functions written to $LAYOUT"
  exit 0
fi

command -v hyperfine >/dev/null || { echo "hyperfine is not installed (scripts/setup installs it)" >&2; exit 1; }
# Measures names/cmds side by side, each row against the curl row curls names; with $1, a
# command that runs before every run of each (it is not timed).
table() {
  local args=() i kib
  for i in "${!cmds[@]}"; do args+=(-n "${names[$i]}" "${cmds[$i]}"); done
  [ -z "${1:-}" ] || args+=(--prepare "$1")
  hyperfine -N --style none --warmup 5 --runs "${RUNS:-60}" --export-json "$run/result.json" \
    "${args[@]}" >/dev/null
  echo
  echo "| command | median (ms) | ratio to curl | peak RSS (MiB) |"
  echo "|:---|---:|---:|---:|"
  for i in "${!cmds[@]}"; do
    [ -z "${1:-}" ] || $1
    # /usr/bin/time writes its figure last on standard error.
    kib=$( { eval /usr/bin/time -f '%M' "${cmds[$i]}" >/dev/null; } 2>&1 | tail -n 1)
    python3 - "$run/result.json" "$i" "${curls[$i]}" "$kib" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
me, curl, kib = results[int(sys.argv[2])], results[int(sys.argv[3])], int(sys.argv[4])
print(f"| `{me['command']}` | {me['median'] * 1000:.1f} | {me['median'] / curl['median']:.2f}x "
      f"| {kib / 1024:.1f} |")
EOF
  done
}

echo "$count services, routes and secrets; one region over HTTPS on loopback; warm caches"
table

# The cold road, a user's first command in a while: no access token, project or regions in
# the cache, so that the command looks them up before its request. The cache is put back
# before every run.
cold=$run/cold
signedInHome "$cold"
cp "$cold/.tovra/cache.yaml" "$run/cold-cache.yaml"
reset="cp $run/cold-cache.yaml $cold/.tovra/cache.yaml"
control=http://127.0.0.1:$control/control
calls() { curl -fsS "$control/$1" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))'; }
curl -fsS -X DELETE "$control/requests" && curl -fsS -X DELETE "$control/regional/requests"
$reset
env HOME="$cold" "$tovra" services list >/dev/null
echo
echo "cold cache: \`tovra services list\` made $(calls requests) management calls and" \
  "$(calls regional/requests) regional request; curl makes the one request"
names=("${names[0]}" "tovra services list (cold cache)")
cmds=("${cmds[0]}" "env HOME=$cold $tovra services list")
curls=(0 0)
if [ -n "${BEFORE:-}" ]; then
  names+=("before: tovra services list (cold cache)")
  cmds+=("env HOME=$cold $BEFORE services list")
  curls+=(0)
fi
table "$reset"
