# What the benchmark scripts that run the test platform share, sourced first of all:
#   source "$(dirname "$0")/platform.sh"
# It sets $top (the tree), $build (TOVRA_BUILD_DIR under it, build by default), and $tovra and
# $platform, the program and the test platform of that build; its functions start the
# platform on a fixture and sign a home directory in to it.
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/${TOVRA_BUILD_DIR:-build}
tovra=$build/cli/cmd/tovra/tovra
platform=$build/tests/platform/tovra-test-platform

# Checks that the program and the platform are built, and with "time" that GNU time is there for
# peak memory; then makes the run's folder $run, removed at the exit with the platform stopped.
benchStart() {
  local f
  for f in "$tovra" "$platform"; do
    [ -x "$f" ] || { echo "$f is not built" >&2; exit 1; }
  done
  if [ "${1:-}" = time ]; then
    [ -x /usr/bin/time ] || { echo "GNU time (/usr/bin/time) is needed for peak memory" >&2; exit 1; }
  fi
  run=$(mktemp -d)
  trap 'stopPlatform; rm -rf "$run"' EXIT
}

# Starts the platform on fixture file $1; sets $pid and the ports $grpc, $regional and $control
# (the control API's). The regional CA goes to $run/regional-ca.pem. $platformBind, when set,
# goes before the command (a taskset that keeps the platform off the measured cores).
startPlatform() {
  rm -f "$run/ports.json"
  # shellcheck disable=SC2086
  ${platformBind:-} "$platform" --ports-file "$run/ports.json" --fixture "$1" \
    2>"$run/platform.log" &
  pid=$!
  for _ in $(seq 1 6000); do
    [ -s "$run/ports.json" ] && break
    kill -0 "$pid" 2>/dev/null || { cat "$run/platform.log" >&2; exit 1; }
    sleep 0.01
  done
  [ -s "$run/ports.json" ] || { echo "the platform did not start" >&2; exit 1; }
  grpc=$(grep -o '"grpc":[0-9]*' "$run/ports.json" | cut -d: -f2)
  regional=$(grep -o '"regional":[0-9]*' "$run/ports.json" | cut -d: -f2)
  control=$(grep -o '"http":[0-9]*' "$run/ports.json" | cut -d: -f2)
}

# Writes fixture file $2: the management side every benchmark signs in to (region r1, users/u1
# with refresh token refresh-u1, the project "bench" of u1 in r1) around the regional side read
# from JSON file $1.
benchFixture() {
  python3 - "$1" >"$2" <<'EOF'
import json, sys
print(json.dumps({
    "management": {
        "regions": [{"name": "r1", "endpoint": "${regional.https}",
                     "certificateAuthority": "${regional.ca}"}],
        "users": [{"user": {"name": "users/u1", "email": "dev@example.com"},
                   "refreshTokens": [{"id": "t1", "value": "refresh-u1"}]}],
        "projects": [{"project": {"name": "projects/p1", "friendlyName": "bench",
                                  "userOwner": {"id": "u1", "friendlyName": "dev"}},
                      "regions": ["r1"],
                      "members": [{"principal": "users/u1", "role": "owner"}]}]},
    "regional": json.load(open(sys.argv[1]))}))
EOF
}

stopPlatform() {
  if [ -n "${pid:-}" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}

# A fresh home $1 whose context "bench" is signed in to the platform as users/u1 with the
# project "bench", and whose update check is done.
signedInHome() {
  rm -rf "$1"
  mkdir -p "$1/.tovra"
  (
    umask 077
    cat >"$1/.tovra/config.yaml" <<EOF
version: v1
contexts:
  - name: bench
    values:
      api-server-host: localhost:$grpc
      api-server-insecure: "true"
      refresh-token: refresh-u1
      user-name: users/u1
      project: bench
current-context: bench
EOF
    version=$(sed -n 's/^TOVRA_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
    printf 'command-version: %s\ncheck-expiration-date: "2200-01-01T00:00:00Z"\n' "$version" \
      >"$1/.tovra/cache.yaml"
  )
}
