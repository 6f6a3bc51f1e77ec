#!/usr/bin/env bash
# What a list reply of many minimal items costs the program on each list road: the loopback
# test platform answers each road's list with ITEMS empty objects (2,000,000 by default, 6 MB;
# the registry's road with REGISTRY_ITEMS records {"a":[]}, 200,000 by default), and each
# command runs under a 4 GB address space; the table gives its exit status, seconds, peak
# resident memory (GNU time) and the start of what it wrote on standard error.
#   bench/list_memory.sh [ITEMS]        (TOVRA_BUILD_DIR picks the build, default build)
#   BEFORE=path/to/tovra bench/list_memory.sh   another build's program beside, in the same run
#   ROADS=regex bench/list_memory.sh   only the roads whose names match (grep -E)
set -euo pipefail
source "$(dirname "$0")/platform.sh"
items=${1:-2000000}
registryItems=${REGISTRY_ITEMS:-200000}
benchStart time

python3 - >"$run/regional.json" <<'EOF'
import json
print(json.dumps({"objects": [{
    "apiVersion": "tovra.io/v1alpha1", "kind": "TovraService",
    "metadata": {"name": "solo", "namespace": "p1", "creationTimestamp": "2030-01-01T00:00:00Z"},
    "spec": {"containers": [{"image": "registry.example/solo:1"}]},
    "status": {"summary": "Ready", "replicas": 1}}]}))
EOF
benchFixture "$run/regional.json" "$run/base.json"
python3 - "$run/base.json" >"$run/fixture.json" <<'EOF'
import json, sys
f = json.load(open(sys.argv[1]))
f["management"]["userRegions"] = [{"name": "r1", "organizationId": "",
                                   "containerRegistry": "${containerRegistry.host}",
                                   "provider": "gcp", "dataCenter": "europe-west1"}]
f["containerEngine"] = {"containers": []}
print(json.dumps(f))
EOF
startPlatform "$run/fixture.json"
web=$(grep -o '"grpcWeb":[0-9]*' "$run/ports.json" | cut -d: -f2)
home=$run/home
signedInHome "$home"
registry=$(curl -sS "http://localhost:$control/control/container-registry/host")

# A JSON list of $2 copies of $1 between $3 and $4, into file $5.
many() {
  python3 - "$@" <<'EOF'
import sys
item, n, head, tail, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
with open(out, "w") as f:
    f.write(head + ",".join([item] * n) + tail)
EOF
}

# The next answer of fake $1 at path $2: the body in file $3.
answer() {
  python3 - "$1" "$2" "$3" "$control" <<'EOF'
import json, sys, urllib.request
fake, path, body, port = sys.argv[1:]
rule = {"path": path, "status": 200, "body": open(body).read(), "contentType": "application/json"}
urllib.request.urlopen(urllib.request.Request(
    f"http://localhost:{port}/control/{fake}/fail", data=json.dumps(rule).encode(),
    method="POST", headers={"Content-Type": "application/json"})).read()
EOF
}

# The next answers of management method $1: the reply in JSON file $2, every call.
respond() {
  python3 - "$1" "$2" "$control" <<'EOF'
import json, sys, urllib.request
method, reply, port = sys.argv[1:]
entry = {"method": method, "response": json.load(open(reply)), "overHandler": True}
urllib.request.urlopen(urllib.request.Request(
    f"http://localhost:{port}/control/respond", data=json.dumps(entry).encode(),
    method="POST", headers={"Content-Type": "application/json"})).read()
EOF
}

list='{"kind":"List","items":['
api=/apis/tovra.io/v1alpha1/namespaces/p1
many '{}' "$items" "$list" ']}' "$run/empty.json"
many "{\"metadata\":{\"name\":\"$(printf 'n%.0s' $(seq 1 25))\"}}" $((items * 345 / 1000)) \
  "$list" ']}' "$run/named.json"
many '{}' "$items" '{"metadata":{"name":"default"},"spec":{"metrics":{"otlp":{"headers":[' \
  ']}}}}' "$run/headers.json"
many '{"a":[]}' "$registryItems" '{"images":[' ']}' "$run/records.json"
many '""' $((items / 2)) '{"images":[' ']}' "$run/texts.json"
many '{}' "$items" '[' ']' "$run/containers.json"
# A 4 MiB reply: each empty project is two bytes on the wire.
many '{}' 2097150 '{"projects":[' ']}' "$run/projects.json"

# road | fake | path | body file | arguments; the roads without a fake, last, list the projects
# (whose listing every other road's project lookup needs as the platform keeps it)
roads=(
  "services list|regional|$api/tovraservices|empty|services list"
  "services list -o json|regional|$api/tovraservices|empty|services list -o json"
  "services list, named items|regional|$api/tovraservices|named|services list"
  "routes list|regional|$api/tovraroutes|empty|routes list"
  "secrets list|regional|$api/tovrasecrets|empty|secrets list"
  "stores list|regional|$api/tovrastores|empty|stores list"
  "observability get|regional|$api/tovraobservabilities/default|headers|projects observability get"
  "services get (pods)|regional|/api/v1/namespaces/p1/pods|empty|services get solo"
  "logs (events)|regional|/api/v1/namespaces/p1/events|empty|logs solo --instance=false"
  "services restart (replica sets)|regional|/apis/apps/v1/namespaces/p1/replicasets|empty|services restart solo"
  "list-images, records|container-registry|/management/list|records|container-registry list-images --hostname $registry"
  "list-images, texts|container-registry|/management/list|texts|container-registry list-images --hostname $registry"
  "local services list|container-engine|/v1.41/containers/json|containers|local services list"
  "projects list (gRPC)||||projects list"
  "projects list (gRPC-Web)||||projects list --host localhost:$web --insecure --use-grpc-web"
)
programs=("$tovra")
[ -z "${BEFORE:-}" ] || programs=("$BEFORE" "$tovra")

echo "| road | program | status | seconds | peak RSS (MiB) | standard error |"
echo "|:---|:---|---:|---:|---:|:---|"
for road in "${roads[@]}"; do
  IFS='|' read -r name fake path body args <<<"$road"
  [ -z "${ROADS:-}" ] || grep -qE "$ROADS" <<<"$name" || continue
  if [ -z "$fake" ] && [ -z "${responded:-}" ]; then
    respond /tovra.projects.v1alpha.Projects/ListProjects "$run/projects.json"
    responded=1
  fi
  for program in "${programs[@]}"; do
    [ -z "$fake" ] || answer "$fake" "$path" "$run/$body.json"
    label=after
    [ "$program" = "$tovra" ] || label=before
    status=0
    (
      ulimit -v 4000000
      # shellcheck disable=SC2086 # the words of the command
      exec env HOME="$home" SSL_CERT_FILE="$run/registry-ca.pem" \
        DOCKER_HOST="unix://$run/engine.sock" /usr/bin/time -o "$run/time" -f "%e %M" \
        "$program" $args >/dev/null 2>"$run/err"
    ) || status=$?
    # GNU time writes its figures last, after a line on a failed command.
    read -r secs kb < <(tail -n 1 "$run/time") || { secs=?; kb=0; }
    [ -z "$fake" ] || curl -sS -X DELETE "http://localhost:$control/control/$fake/fail"
    err=$(head -c 100 "$run/err" | tr '\n|' '  ')
    echo "| $name | $label | $status | $secs | $((kb / 1024)) | $err |"
  done
done
