#!/usr/bin/env bash
# The README's pieces on their own, run as it writes them: scripts/service,
# scripts/relay --token-file …, scripts/publish, then a player that joins the
# room through the service with scripts/play --join. It passes when the
# player played pictures.
#
#   readme_pieces_test.sh BUILD_DIR
#
# The commands run from a scratch copy of the tree whose build folders hold
# BUILD_DIR's programs (QEL_PREBUILT_PROGRAMS=1: the scripts use what is
# there instead of building), inside a network namespace of the test's own,
# since the pieces listen on fixed ports of 127.0.0.1.
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: readme_pieces_test.sh BUILD_DIR" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

if [ -z "${QEL_PIECES_NAMESPACE:-}" ]; then
  namespace_options=(--net)
  [ "$(id -u)" -eq 0 ] || namespace_options=(--map-root-user --net)
  exec env QEL_PIECES_NAMESPACE=1 unshare "${namespace_options[@]}" "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/readme-pieces.XXXXXX")
pids=()
finish() {
  local status=$?
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.out; do
      echo "--- $(basename "$log")"
      tail -n 40 "$log"
    done
  fi
  rm -rf "$work"
}
trap finish EXIT

# The scratch tree: the scripts themselves, the service's room and update
# feed files, and the programs where the Release build keeps them.
tree="$work/tree"
mkdir -p "$tree/tools/service"
ln -s "$source_dir/scripts" "$tree/scripts"
cp "$source_dir/tools/service/dev-rooms.json" "$source_dir/tools/service/dev-update-feed.json" "$tree/tools/service/"
place() {
  mkdir -p "$tree/build/$1/tools/$2"
  ln -s "$build_dir/tools/$2/qel_$2" "$tree/build/$1/tools/$2/qel_$2"
}
for program in service relay room publish play; do place release "$program"; done
export QEL_PREBUILT_PROGRAMS=1
cd "$tree"

# wait_for FILE TEXT SECONDS: until FILE holds TEXT.
wait_for() {
  local deadline=$((SECONDS + $3))
  until grep -q "$2" "$1" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "readme_pieces_test: no \"$2\" in $(basename "$1") after $3 s" >&2
      return 1
    fi
    sleep 0.2
  done
}

scripts/service >"$work/service.out" 2>&1 &
pids+=($!)
wait_for "$work/service.out" "qel_service: listening on" 120

scripts/relay --token-file build/release/relay-tokens >"$work/relay.out" 2>&1 &
pids+=($!)
wait_for "$work/relay.out" "relay listening on" 120

scripts/publish >"$work/publish.out" 2>&1 &
pids+=($!)
wait_for "$work/publish.out" "as the streamer dev-streamer" 120

# A join whose room registration timed out on a starved machine ends the
# player with status 1; a person would join again, and so does this once.
for attempt in 1 2; do
  status=0
  scripts/play --join --headless --seconds 30 >"$work/play.out" 2>&1 || status=$?
  [ "$status" -eq 1 ] && [ "$attempt" -eq 1 ] || break
  echo "readme_pieces_test: the first join failed, joining again:" >&2
  tail -n 5 "$work/play.out" >&2
done
[ "$status" -eq 0 ] || { echo "readme_pieces_test: the player ended with status $status" >&2; exit 1; }
grep -q "^playing: yes" "$work/play.out" || { echo "readme_pieces_test: the player never played" >&2; exit 1; }
if ! grep -Eq "presented=[1-9]" "$work/play.out"; then
  echo "readme_pieces_test: the player presented no picture" >&2
  exit 1
fi
echo "readme_pieces_test: the pieces played"
