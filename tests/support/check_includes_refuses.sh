#!/usr/bin/env bash
# Plants one upward include of each kind in a scratch tree; the include check must refuse each one.
set -u
check="$1"
# The interpreter itself, found once: a version manager's python3 is a shell script that costs most
# of a second at each of the many starts below.
python="$(python3 -c 'import sys; print(sys.executable)')"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
plant() {  # plant <file> <include>
  rm -rf "$scratch/src" "$scratch/tests"
  mkdir -p "$scratch/$(dirname "$1")"
  printf '#include "%s"\n' "$2" >"$scratch/$1"
  if "$python" "$check" "$scratch" >/dev/null 2>&1; then
    echo "not refused: $1 including $2"
    exit 1
  fi
}
plant src/platform/files/A.cpp core/records/Identifier.h
plant src/core/v3/A.cpp agent/server/HTTPRequest.h
plant src/agent/server/A.cpp agent/runtime/AgentRuntime.h
plant src/agent/common/A.h agent/server/HTTPRequest.h
plant src/agent/files/A.cpp phone/lan/DirectLanMutationClient.h
plant src/phone/lan/A.cpp agent/server/HTTPRequest.h
plant src/core/v3/A.cpp phone/store/ProviderLocalIndex.h
plant tests/core/v3/A.cpp phone/store/ProviderLocalIndex.h
plant tests/phone/lan/A.cpp agent/server/HTTPRequest.h
mkdir -p "$scratch/src/agent/runtime"
printf '#include "agent/server/HTTPRequest.h"\n' >"$scratch/src/agent/runtime/A.cpp"
rm -rf "$scratch/src/platform" "$scratch/src/core" "$scratch/src/phone" "$scratch/src/agent/server" \
  "$scratch/src/agent/common" "$scratch/src/agent/files" "$scratch/tests"
if ! "$python" "$check" "$scratch" >/dev/null; then
  echo "refused: the runtime including a component"
  exit 1
fi
# The agent's end-to-end tests drive it with the phone's clients.
mkdir -p "$scratch/tests/agent/files"
printf '#include "phone/lan/DirectLanMutationClient.h"\n' >"$scratch/tests/agent/files/A.cpp"
if ! "$python" "$check" "$scratch" >/dev/null; then
  echo "refused: an agent test using the phone's clients"
  exit 1
fi
