#!/usr/bin/env bash
# `tovra logs` over 12 streams (the most it opens at once): 12 pods of one service, each with
# LINES log lines read from the start and merged by time, against the loopback test platform;
# beside it `kubectl logs` of the same pods from the same server when kubectl is installed.
# Reports lines per second and peak memory (GNU time), for each line count given, so that
# memory can be seen to stay flat as the logs grow, and for each number of cores the readers
# are bound to (taskset: the first N cores; the platform runs on the cores after them). The
# programs take turns within each of the runs, so that a change of the machine's load falls on
# all of them alike; the load average is shown before and after.
#   bench/logs_bench.sh [LINES...]     (default 10000 50000; TOVRA_BUILD_DIR picks the build)
#   LOG_MESSAGES=json bench/logs_bench.sh   JSON messages, rendered through the default template
#   CORES="2 4" bench/logs_bench.sh    the numbers of cores (the default; "" for no binding)
#   BEFORE=path/to/tovra bench/logs_bench.sh   another build's program beside, in the same run
set -euo pipefail
source "$(dirname "$0")/platform.sh"
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10000 50000)
messages=${LOG_MESSAGES:-text}
runs=${RUNS:-3}
read -r -a cores <<<"${CORES-2 4}"
[ ${#cores[@]} -gt 0 ] || cores=(all)
most=0
for n in "${cores[@]}"; do
  [ "$n" = all ] && continue
  [[ $n =~ ^[1-9][0-9]*$ && $n -le $(nproc) ]] || { echo "CORES: $n is no count of cores here" >&2; exit 2; }
  [ "$n" -gt "$most" ] && most=$n
  command -v taskset >/dev/null || { echo "taskset (util-linux) is needed for CORES" >&2; exit 1; }
done
# The platform serves from the cores after the readers', when there are any.
[ "$most" -gt 0 ] && [ "$most" -lt "$(nproc)" ] && platformBind="taskset -c $most-$(($(nproc) - 1))"
benchStart time

# Runs each of the commands in $cmds once per run, in turn, bound to the cores of $bind; sets
# for command i $secs_i (the median of its runs), $kb_i (its largest peak resident size) and
# $lines_i (its lines on standard output, which is thrown away).
measure() {
  local i r out peak
  local -A times=()
  for i in "${!cmds[@]}"; do
    printf -v "kb_$i" 0
  done
  for r in $(seq 1 "$runs"); do
    for i in "${!cmds[@]}"; do
      # shellcheck disable=SC2086
      if ! $bind /usr/bin/time -o "$run/time" -f "%e %M" ${cmds[$i]} 2>"$run/err" |
        wc -l >"$run/lines"; then
        tail -5 "$run/err" >&2
        exit 1
      fi
      out=$(tail -1 "$run/time")
      times[$i]+="${out% *} "
      peak="kb_$i"
      [ "${out#* }" -gt "${!peak}" ] && printf -v "kb_$i" '%s' "${out#* }"
      printf -v "lines_$i" '%s' "$(cat "$run/lines")"
    done
  done
  for i in "${!cmds[@]}"; do
    # shellcheck disable=SC2086
    printf -v "secs_$i" '%s' \
      "$(printf '%s\n' ${times[$i]} | sort -n | sed -n "$(((runs + 1) / 2))p")"
  done
}

start() {
  local count=$1
  python3 - "$count" "$messages" >"$run/regional.json" <<'EOF'
import json, sys
from datetime import datetime, timedelta, timezone
n, kind = int(sys.argv[1]), sys.argv[2]
pods = [f"cart-5f7c9-{i:02}" for i in range(12)]
base = datetime(2024, 5, 1, 10, 0, 0, tzinfo=timezone.utc)
def text(p, i):
    if kind == "json":
        return json.dumps({"severity": "INFO", "logger": "com.example.shop.domain.CartEntity",
                           "message": f"cart {i} of pod {p} updated with 3 items"},
                          separators=(",", ":"))
    return f"INFO c.e.shop.CartEntity - cart {i} of pod {p} updated with 3 items, total 42.00"
objects = [{"apiVersion": "tovra.io/v1alpha1", "kind": "TovraService",
            "metadata": {"name": "cart", "namespace": "p1", "generation": 1,
                         "creationTimestamp": "2024-05-01T09:00:00Z"},
            "spec": {"containers": [{"image": "registry.example/cart:1"}]},
            "status": {"summary": "Ready", "replicas": 12}}]
logs = []
for k, p in enumerate(pods):
    objects.append({"apiVersion": "v1", "kind": "Pod",
                    "metadata": {"name": p, "namespace": "p1",
                                 "creationTimestamp": "2024-05-01T09:00:00Z",
                                 "labels": {"tovra.io/service": "cart"}},
                    "spec": {"containers": [{"name": "user-function",
                                             "image": "registry.example/cart:1"}]},
                    "status": {"containerStatuses": [
                        {"name": "user-function", "state": {"running": {}}}]}})
    # The pods' lines interleave in time, so the merge takes from every stream in turn.
    lines = [{"time": (base + timedelta(milliseconds=10 * i + k)).strftime(
                  "%Y-%m-%dT%H:%M:%S.%f000Z"), "text": text(p, i)} for i in range(n)]
    logs.append({"namespace": "p1", "pod": p, "container": "user-function", "lines": lines})
print(json.dumps({"objects": objects, "logs": logs}))
EOF
  benchFixture "$run/regional.json" "$run/fixture.json"
  startPlatform "$run/fixture.json"
  home=$run/home
  signedInHome "$home"
}

load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "12 streams (12 pods, user-function), $messages messages, read from the start;" \
  "loopback HTTPS; median of $runs runs taken in turn, peak RSS the largest;" \
  "$(nproc) cores, load average $(load) at the start"
echo
echo "| command | cores | lines per stream | lines | seconds | lines/s | peak RSS (MiB) |"
echo "|:---|---:|---:|---:|---:|---:|---:|"
for count in "${counts[@]}"; do
  start "$count"
  logs=(env HOME="$home" TZ=UTC "$tovra" logs cart --lifecycle=false --tail -1 --color=false)
  # The first run fills the caches (access token, project, regions), as a user's earlier
  # commands would have.
  "${logs[@]}" >/dev/null
  names=("tovra logs cart --tail -1")
  cmds=("${logs[*]}")
  if [ -n "${BEFORE:-}" ]; then
    names+=("before: tovra logs cart --tail -1")
    cmds+=("env HOME=$home TZ=UTC $BEFORE logs cart --lifecycle=false --tail -1 --color=false")
  fi
  if command -v kubectl >/dev/null; then
    # Any bearer token passes the test platform's resource API.
    names+=("kubectl logs -l (same pods, same server)")
    cmds+=("env HOME=$home kubectl logs -n p1 -l tovra.io/service=cart -c user-function \
--tail=-1 --timestamps --prefix --max-log-requests=12 --server https://localhost:$regional \
--certificate-authority $run/regional-ca.pem --token bench")
  fi
  for n in "${cores[@]}"; do
    bind=
    [ "$n" = all ] || bind="taskset -c 0-$((n - 1))"
    measure
    want=$((12 * count))
    for i in "${!cmds[@]}"; do
      secs=secs_$i kb=kb_$i lines=lines_$i
      [ "${!lines}" -eq "$want" ] ||
        { echo "${names[$i]}: expected $want lines, got ${!lines}" >&2; exit 1; }
      rate=$(awk -v l="${!lines}" -v s="${!secs}" 'BEGIN { printf "%d", (s > 0 ? l / s : 0) }')
      mib=$(awk -v k="${!kb}" 'BEGIN { printf "%.1f", k / 1024 }')
      echo "| \`${names[$i]}\` | $n | $count | ${!lines} | ${!secs} | $rate | $mib |"
    done
  done
  stopPlatform
done
echo
echo "load average $(load) at the end"
if ! command -v kubectl >/dev/null; then
  echo
  echo "kubectl is not installed (Debian: apt-get install kubernetes-client); tovra alone above."
fi
