#!/usr/bin/env bash
# protoc PROTOC ARGS...: runs protoc and passes on its messages, but for one: the data-plane
# schemas eventing.proto and views.proto import descriptor.proto without using it, as the
# platform publishes them (their import lists are part of the wire description, checked by
# cli/api/dataplane_test.cc), and protoc has no switch for that one warning.
set -uo pipefail
exec 3>&1
"$@" 2>&1 >&3 3>&- |
  grep -Ev '^tovra/(eventing|views)\.proto:[0-9]+:[0-9]+: warning: Import google/protobuf/descriptor\.proto is unused\.$' >&2
status=("${PIPESTATUS[@]}")
exit "${status[0]}"
