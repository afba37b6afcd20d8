#!/usr/bin/env bash
# Publishes versions 1 to 3 of client and updater trees in every form with the
# publisher of a base commit and with the current build's, and fails when what
# they publish differs in any byte: the served trees, the product inis and the
# version replies. Signatures are left out of the comparison (RSA-PSS salts
# each one at random); instead every version is checked by both publishers'
# --verify. Run it before a change to the publisher that must not change its
# output.
#
#   scripts/publish_same_output.sh BASE [BUILD]
#
# BASE is a commit; its sources are exported (git archive, no worktree is
# registered) and its publisher built in build/same-output/. BUILD is the
# current build folder (default build/normal), whose qnd_publish and update
# are built first. The trees carry that build's update (stripped, so that
# packing it stays quick), signed with the test key it is built with.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ]; then
  sed -n '2,16p' "$0"
  exit 2
fi
base=$(git rev-parse --verify "$1^{commit}")
build=${2:-build/normal}
scratch=$PWD/build/same-output
key=$PWD/tests/fixtures/keys/test_private.der
public=$PWD/tests/fixtures/keys/test_public.pem

mkdir -p "$scratch"
if [ "$(cat "$scratch/base-commit" 2>/dev/null)" != "$base" ]; then
  rm -rf "$scratch/base-src" "$scratch/base-build" "$scratch/base-commit"
  mkdir -p "$scratch/base-src"
  git archive "$base" | tar -x -C "$scratch/base-src"
  echo "$base" > "$scratch/base-commit"
fi
cmake -S "$scratch/base-src" -B "$scratch/base-build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQND_BUILD_TESTS=OFF >/dev/null
cmake --build "$scratch/base-build" -j 4 --target qnd_publish >/dev/null
cmake --build "$build" -j 4 --target qnd_publish update >/dev/null
publishers=(base:"$scratch/base-build/tools/publish/qnd_publish" current:"$PWD/$build/tools/publish/qnd_publish")

# Versions 1 to 3: the demo client with links, modes and an install program,
# and an updater tree (its program and a translation) that the client
# carries byte for byte.
trees=$scratch/trees
rm -rf "$trees"
strip -o "$scratch/update" "$build/src/app/update"
for v in 1 2 3; do
  u=$trees/updater-$v c=$trees/client-$v
  mkdir -p "$u/translations" "$c/setup" "$c/bin"
  cp "$scratch/update" "$u/update"
  printf 'updater %s' "$v" >>"$u/update"
  chmod 0755 "$u/update"
  printf 'translation %s\n' "$v" >"$u/translations/update_de.qm"
  bash tests/tools/make_demo_client.sh "$c" "$v"
  cp -a "$u/." "$c/"
  ln -s ../data/readme.txt "$c/bin/readme-link"
  printf '#!/bin/sh\nexit 0\n# %s\n' "$v" >"$c/setup/pre.sh"
  chmod 0700 "$c/setup/pre.sh"
  chmod 0600 "$c/data/levels.dat"
done

status=0
run() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "failed: $*" >&2
    tail -5 "$log" >&2
    status=1
  fi
}

for form in auto plain gz lzma2; do
  more=()
  [ "$form" = lzma2 ] && more=(--preprocess)
  for side in "${publishers[@]}"; do
    name=${side%%:*} publisher=${side#*:}
    out=$scratch/out/$form-$name
    rm -rf "$out" "$scratch/out/.$form-$name".qnd_publish-*
    mkdir -p "$out/files" "$out/versions"
    p() { run "$out/log-$1" "$publisher" --key "$key" --out "$out/files" --form "$form" "${more[@]}" "${@:2}"; }
    p c1 --new "$trees/client-1" --version 1
    p u1 --new "$trees/updater-1" --version 1 --updater --channel stable --versions-dir "$out/versions"
    p u2 --new "$trees/updater-2" --version 2 --updater --old "$trees/updater-1"
    p c2 --new "$trees/client-2" --version 2 --old "$trees/client-1" --preinstall setup/pre.sh \
      --postinstall-optional 'qndclient_runscript.sh::--check::__QND_DIR__/data' \
      --channel beta --version-text '2.0 beta' --versions-dir "$out/versions"
    p c3 --new "$trees/client-3" --version 3 --old "$trees/client-1" --old "$trees/client-2" \
      --postinstall setup/pre.sh::x
    p u3 --new "$trees/updater-3" --version 3 --updater --old "$trees/updater-1" --old "$trees/updater-2" \
      --channel stable --channel alpha --version-text 3.0 --versions-dir "$out/versions"
    run "$out/log-r" "$publisher" --reply-only --out "$out/files" --version 2 --channel alpha --allow-older \
      --versions-dir "$out/versions"
  done
  if ! diff -r -x '*.sig' -x 'log-*' "$scratch/out/$form-base" "$scratch/out/$form-current"; then
    echo "form $form: the publishers' outputs differ" >&2
    status=1
  fi
  for side in "${publishers[@]}"; do
    for v in 1 2 3; do
      for out in "$scratch/out/$form-base" "$scratch/out/$form-current"; do
        run "$out/log-verify" "${side#*:}" --verify --out "$out/files" --version "$v" --public-key "$public"
      done
    done
  done
  echo "form $form: $(find "$scratch/out/$form-current/files" -type f | wc -l) files compared"
done
[ "$status" = 0 ] && echo "same output as $base"
exit "$status"
