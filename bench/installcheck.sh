#!/usr/bin/env bash
# Whole-process measurements of the installation check: a client session of
# the real updater on an installation that is already current (so the session
# is the check of every installed file and nothing else), next to
# `find . -type f -print0 | xargs -0 -P8 -n4 sha512sum` over the same
# installation, in the same run. Not a test: prints a table of figures and
# ratios for docs/benchmarks.md.
#
#   bench/installcheck.sh BUILD_DIR [WORK_DIR]
#
# Two trees, made once in WORK_DIR (default /tmp/qnd-installcheck):
#   large: 100 files of 8 MiB and 2,000 of 16 KiB (830 MB), random bytes;
#   small: 20,000 files of 4 KiB in 100 folders.
# Each updater program measured gets an installation of its own (the tree
# with that program at its top), published as version 1 with the test key
# (the build must trust it, as test builds do) and served by the tests' HTTP
# server on 127.0.0.1. A session is `update --clientupdate client_linux_amd64
# 1` with its log on; its time is from "Starting update" to "onUpdateFinished"
# in the log (the program's fixed start and end delays are not in it), and
# "check" is the product-ini reader's part of it. Peak RSS is the whole
# program's (GNU time, Debian's "time" package). Rounds alternate the
# programs and sha512sum; medians. Warm page cache: each tree is read once
# before the rounds.
# Environment: QND_BENCH_ROUNDS (default 5), QND_CHECK_BEFORE (an update
# program of another build, measured in the same run), QND_BENCH_TREES
# (default "large small").
set -euo pipefail

build="$(cd "${1:?usage: bench/installcheck.sh BUILD_DIR [WORK_DIR]}" && pwd)"
work="${2:-/tmp/qnd-installcheck}"
rounds="${QND_BENCH_ROUNDS:-5}"
before="${QND_CHECK_BEFORE:-}"
trees="${QND_BENCH_TREES:-large small}"
src="$(cd "$(dirname "$0")/.." && pwd)"
update="$build/src/app/update"
publisher="$build/tools/publish/qnd_publish"
httpd="$build/tests/support/qnd_test_httpd"
key="$src/tests/fixtures/keys/test_private.der"
for tool in "$update" "$publisher" "$httpd" /usr/bin/time; do
  [ -x "$tool" ] || { echo "no $tool (build with tests; GNU time is Debian's \"time\" package)" >&2; exit 2; }
done
programs=(after)
[ -n "$before" ] && programs+=(before)
program_path() { if [ "$1" = after ]; then echo "$update"; else realpath "$before"; fi; }
mkdir -p "$work"
work=$(realpath "$work")

make_tree() {
  local kind=$1 dir=$work/tree-$1
  [ -f "$dir.done" ] && return
  rm -rf "$dir"
  python3 - "$kind" "$dir" <<'EOF'
import os, sys
kind, root = sys.argv[1:3]
def put(name, size):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(os.urandom(size))
if kind == 'large':
    for i in range(100):
        put('data/big%03d.bin' % i, 8 << 20)
    for i in range(2000):
        put('assets/%02d/small%04d.bin' % (i // 100, i), 16 << 10)
else:
    for i in range(20000):
        put('files/%03d/f%05d.dat' % (i // 200, i), 4 << 10)
EOF
  touch "$dir.done"
}

# The installation of one program: the tree with the program at its top,
# published as version 1 into its own served folder.
install_for() {
  local kind=$1 label=$2 inst=$work/$1-$2
  local program
  program=$(program_path "$label")
  if [ -f "$inst/.done" ] && cmp -s "$program" "$inst/client/update"; then
    return
  fi
  rm -rf "$inst"
  mkdir -p "$inst/config" "$inst/home" "$inst/served"
  cp -a "$work/tree-$kind" "$inst/client"
  install -m 0755 "$program" "$inst/client/update"
  "$publisher" --key "$key" --form plain --no-patches --new "$inst/client" --version 1 \
    --out "$inst/served" > "$inst/publish.log" 2>&1
  touch "$inst/.done"
}

elapsed_ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# Milliseconds since midnight of a log line's "yyyy-MM-dd hh:mm:ss:zzz".
log_ms() {
  awk -v pat="$2" 'index($0, pat) { split($2, t, ":"); print ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4]; exit }' "$1"
}

httpd_pid=
stop_server() {
  if [ -n "$httpd_pid" ]; then kill "$httpd_pid" 2> /dev/null || true; wait "$httpd_pid" 2> /dev/null || true; fi
  httpd_pid=
}
trap stop_server EXIT

# One session; prints "session_ms check_ms peak_kb".
session() {
  local inst=$1 tmp=$1/tmp
  rm -rf "$tmp" && mkdir -p "$tmp" && touch "$tmp/qnd_update_log"
  env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u no_proxy -u NO_PROXY \
    QND_CONFIG_DIR="$inst/config" TMPDIR="$tmp" HOME="$inst/home" QT_QPA_PLATFORM=offscreen \
    /usr/bin/time -f %M -o "$inst/time.out" timeout 600 "$inst/client/update" --clientupdate client_linux_amd64 1 \
    > "$inst/session.out" 2>&1 || { echo "session failed in $inst" >&2; cat "$inst/session.out" >&2; exit 1; }
  local log
  log=$(ls "$tmp"/quendrail_update_log/*.log)
  grep -q 'onUpdateFinished' "$log" || { echo "session did not finish: $log" >&2; exit 1; }
  # A current installation gets nothing fetched.
  if grep -q 'Queueing download' "$log"; then echo "installation not current: $log" >&2; exit 1; fi
  local start reader walked end
  start=$(log_ms "$log" 'Starting update')
  reader=$(log_ms "$log" 'prodIni')
  walked=$(log_ms "$log" 'No downloads needed')
  end=$(log_ms "$log" 'onUpdateFinished')
  [ -n "$walked" ] || walked=$end
  echo "$((end - start)) $((walked - reader)) $(cat "$inst/time.out")"
}

# xargs -P8 sha512sum over one installation, in milliseconds.
parallel_sha() {
  local start=$EPOCHREALTIME
  (cd "$1/client" && find . -type f -print0 | xargs -0 -P8 -n4 sha512sum > /dev/null)
  elapsed_ms "$start" "$EPOCHREALTIME"
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| tree | measure | updater | xargs -P8 sha512sum | updater / sha512sum |"
echo "|---|---|---|---|---|"
for kind in $trees; do
  make_tree "$kind"
  for label in "${programs[@]}"; do install_for "$kind" "$label"; done
  first=$work/$kind-${programs[0]}
  # One server per tree; every installation's served folder lies below one root.
  mkdir -p "$work/served-$kind"
  for label in "${programs[@]}"; do
    ln -sfn "$work/$kind-$label/served" "$work/served-$kind/$label"
  done
  coproc HTTPD { exec "$httpd" "$work/served-$kind" 2> /dev/null; }
  httpd_pid=$HTTPD_PID
  read -r -t 30 line <&"${HTTPD[0]}" || { echo "the HTTP server did not start" >&2; exit 1; }
  port=${line#port }
  for label in "${programs[@]}"; do
    printf '[Channel]\nalpha=http://127.0.0.1:%s/%s/\nalphaRevno=1\n' "$port" "$label" \
      > "$work/$kind-$label/config/update.ini"
    (cd "$work/$kind-$label/client" && find . -type f -print0 | xargs -0 cat > /dev/null)
  done
  declare -A sess=() check=() peak=()
  shas=()
  for ((round = 0; round < rounds; ++round)); do
    for label in "${programs[@]}"; do
      read -r s c p < <(session "$work/$kind-$label")
      sess[$label]+="$s " check[$label]+="$c " peak[$label]+="$p "
    done
    shas+=("$(parallel_sha "$first")")
  done
  stop_server
  sha=$(median "${shas[@]}")
  for label in "${programs[@]}"; do
    # shellcheck disable=SC2086
    s=$(median ${sess[$label]}) c=$(median ${check[$label]}) p=$(median ${peak[$label]})
    echo "| $kind | session, $label | $s ms | $sha ms | $(ratio "$s" "$sha")x |"
    echo "| $kind | check (reader), $label | $c ms | $sha ms | $(ratio "$c" "$sha")x |"
    echo "| $kind | peak RSS, $label | $((p / 1024)) MB | | |"
  done
  unset sess check peak
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
