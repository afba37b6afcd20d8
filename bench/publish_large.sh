#!/usr/bin/env bash
# Publishes a client whose tree holds one large file, as version 1 and then
# as version 2 (the file changed in a few places, patched from version 1),
# and reports each publish's time, peak memory and what it says of the large
# file. A report, not a test: the figures go to docs/benchmarks.md.
#
#   bench/publish_large.sh QND_PUBLISH UPDATE WORK [SIZE_MIB [FORM]]
#
# QND_PUBLISH is the publisher to measure, UPDATE a built updater program
# with the test key (each tree carries it; the test key signs), WORK a
# scratch folder with room for about four times the file (the trees and what
# is published; removed at the end). SIZE_MIB defaults to 4608 (4.5 GiB),
# FORM to auto. The file is random bytes, which no form makes smaller, so
# that each form and patch is tried in full. Needs GNU time (/usr/bin/time).
set -euo pipefail

if [ $# -lt 3 ]; then
  sed -n '2,15p' "$0"
  exit 2
fi
publisher=$(realpath "$1")
updater=$(realpath "$2")
work=$3
size=${4:-4608}
form=${5:-auto}
key=$(realpath "$(dirname "$0")/../tests/fixtures/keys/test_private.der")
mkdir -p "$work"
work=$(realpath "$work")
trap 'rm -rf "$work/v1" "$work/v2" "$work/out"' EXIT

rm -rf "$work/v1" "$work/v2" "$work/out"
mkdir -p "$work/v1" "$work/v2"
install -m 0755 "$updater" "$work/v1/update"
install -m 0755 "$updater" "$work/v2/update"
head -c "$((size << 20))" /dev/urandom >"$work/v1/large.pak"
cp "$work/v1/large.pak" "$work/v2/large.pak"
# A few changed blocks, as a new release of an archive might have.
for at in 1 $((size / 3)) $((size - 1)); do
  head -c 4096 /dev/urandom | dd of="$work/v2/large.pak" bs=4096 seek=$((at * 256)) conv=notrunc status=none
done

echo "large.pak: $size MiB of random bytes, form $form"
for v in 1 2; do
  old=()
  [ "$v" = 2 ] && old=(--old "$work/v1")
  log=$work/v$v
  /usr/bin/time -f '%e %M' -o "$log.time" "$publisher" --new "$work/v$v" --out "$work/out" --version "$v" \
    --key "$key" --form "$form" "${old[@]}" >"$log.out" 2>"$log.err" || echo "version $v: exit code $?"
  read -r wall peak <"$log.time"
  echo "version $v: ${wall} s, peak $((peak / 1024)) MiB"
  grep -hE '^(note|plain|gzip|lzma2|patch) +(no patch for )?large.pak|^qnd_publish:' "$log.out" "$log.err" || true
done
