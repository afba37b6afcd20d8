#!/usr/bin/env bash
# Fails when a source file of deps/, src/, tools/, tests/, fuzz/ or bench/
# includes a header of a folder its own folder may not use, when a
# library's CMakeLists.txt links a library it may not use, when a source
# file lies in no folder of the table below, or when units include one
# another round in a cycle.
#
# A unit is a .h/.cpp pair, together with the .proto or .ui its header is
# generated from. A cycle is a unit that includes, through others, a unit
# that includes it: neither can then be read, tested or moved without the
# rest. Cycles are looked for in every folder.
#
# An include is found as the compiler finds it: a quoted name beside the
# includer first, then, quoted or in angle brackets, any file of the tree
# whose path ends in the name (the build puts the libraries' folders on the
# include path, so <serverversions.h> is the project's header); an angle
# name no file of the tree ends in is a system header.
set -euo pipefail
cd "$(dirname "$0")/.."

# The libraries by folder and by CMake target, and what each may use
# besides itself. Dependencies point one way (log <- deltapatch <- tasks <-
# app), deps never use src/ or tools/, and nothing uses src/app or tools/.
libraries='
deps/log/                  qnd_log              log
deps/deltapatch/           deltapatch           deltapatch          log
deps/updateserver_client/  updateserver_client  updateserver_client
src/base/                  qnd_base             base
src/common/                qnd_common           common              base updateserver_client
src/tasks/                 qnd_tasks            tasks               base common deltapatch log
src/app/                   qnd_app              app                 base common tasks deltapatch log updateserver_client
tools/                     qnd_publisher        tools               base common tasks deltapatch log updateserver_client
'
# The tests of a library live in tests/<its layer>/ and may use what the
# library may use, and the shared helpers of tests/support/: an engine test
# that reached the task library would need Qt, which the engine does not.
# tests/tools/ also holds the end-to-end tests and the session driver, which
# use every library. The helpers may use any library but the application;
# the fuzzers and benchmarks any but the publisher, and the benchmarks the
# helpers too. Only the libraries' CMake files are read for links below, so
# these rows check includes alone.
layers=$libraries'
tests/log/                 -  test-log                  log support
tests/deltapatch/          -  test-deltapatch           deltapatch log support
tests/updateserver_client/ -  test-updateserver_client  updateserver_client support
tests/base/                -  test-base                 base support
tests/common/              -  test-common               common base updateserver_client support
tests/tasks/               -  test-tasks                tasks base common deltapatch log support
tests/app/                 -  test-app                  app base common tasks deltapatch log updateserver_client support
tests/tools/               -  test-tools                tools base common tasks deltapatch log updateserver_client app support
tests/support/             -  support                   base common tasks deltapatch log updateserver_client tools
fuzz/                      -  fuzz                      base common tasks deltapatch log updateserver_client app
bench/                     -  bench                     base common tasks deltapatch log updateserver_client app support
'

# Reads "user used" pairs of paths (of a folder and a CMake target when
# called with "links") and names each pair the table above does not allow;
# called with "unplaced", reads paths and names each that lies in no row.
check_uses() {
    LAYERS=$layers awk -v mode="${1:-}" '
        BEGIN {
            n = split(ENVIRON["LAYERS"], row, "\n")
            for (i = 1; i <= n; i++) {
                f = split(row[i], field, " ")
                if (f < 3)
                    continue
                folder[field[3]] = field[1]
                target[field[2]] = field[3]
                for (j = 3; j <= f; j++)
                    may[field[3], field[j]] = 1
            }
        }
        function layer(path,   l) {
            for (l in folder)
                if (index(path, folder[l]) == 1)
                    return l
            return ""
        }
        mode == "unplaced" {
            if (layer($1) == "")
                printf "layering: %s lies in no folder of the table\n", $1
            next
        }
        {
            a = layer($1)
            b = mode == "links" ? target[$2] : layer($2)
            if (a != "" && b != "" && !((a, b) in may))
                printf "layering: %s (%s) %s %s (%s)\n", $1, a, mode == "links" ? "links" : "includes", $2, b
        }'
}

roots=(deps src tools tests fuzz bench)
mapfile -t files < <(find "${roots[@]}" -path tests/fixtures -prune -o -type f \
    \( -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name '*.proto' -o -name '*.ui' \) -print | sort)

# "includer included" for every include that names a file of the tree.
edges=$(grep -HE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "${files[@]}" | awk '
    NR == FNR {
        n = split($0, part, "/")
        name = part[n]
        if (sub(/\.proto$/, ".pb.h", name) == 0 && sub(/\.ui$/, ".h", name))
            name = "ui_" name
        dir = $0
        sub(/\/[^\/]*$/, "", dir)
        # The path the header has, or would have once generated.
        header[$0] = dir "/" name
        named[name] = named[name] " " $0
        next
    }
    {
        file = $0
        sub(/:.*/, "", file)
        inc = $0
        sub(/^[^:]*:/, "", inc)
        angle = inc ~ /^[[:space:]]*#[[:space:]]*include[[:space:]]*</
        sub(/^[^"<]*["<]/, "", inc)
        sub(/[">].*/, "", inc)
        while (sub(/^\.\.\//, "", inc))
            ;
        n = split(inc, part, "/")
        dir = file
        sub(/\/[^\/]*$/, "", dir)
        count = split(named[part[n]], candidate, " ")
        found = ""
        for (i = 1; i <= count && !angle; i++)
            if (header[candidate[i]] == dir "/" inc)
                found = candidate[i]
        if (found != "") {
            print file, found
            next
        }
        for (i = 1; i <= count; i++) {
            h = "/" header[candidate[i]]
            if (substr(h, length(h) - length(inc)) == "/" inc)
                print file, candidate[i]
        }
    }' <(printf '%s\n' "${files[@]}") -)

status=0

# Includes across layers, links across libraries, and source files outside
# every row, which would escape both unseen.
breaches=$(
    check_uses <<<"$edges"
    for dir in $(awk 'NF >= 3 { print $1 }' <<<"$libraries"); do
        find "$dir" -name CMakeLists.txt -exec cat {} + | tr '\n' ' ' | grep -oE 'target_link_libraries\([^)]*\)' \
            | sed 's/^target_link_libraries(//; s/)$//' | tr ' ' '\n' | sed "/^$/d; s|^|$dir |" | check_uses links
    done
    printf '%s\n' "${files[@]}" | check_uses unplaced
)
if [ -n "$breaches" ]; then
    echo "$breaches"
    status=1
fi

# Cycles between units: tsort names the members of each loop it meets, in
# the order they include one another.
unit_edges=$(awk '{ a = $1; b = $2; sub(/\.[^.\/]*$/, "", a); sub(/\.[^.\/]*$/, "", b); if (a != b) print a, b }' \
    <<<"$edges" | sort -u)
if ! loops=$(tsort <<<"$unit_edges" 2>&1 >/dev/null); then
    awk '
        /input contains a loop/ { if (members != "") print "cycle: " members; members = ""; next }
        { sub(/^tsort: /, ""); members = members == "" ? $0 : members " -> " $0 }
        END { if (members != "") print "cycle: " members }' <<<"$loops"
    status=1
fi

[ $status -eq 0 ] && echo "layers: ok (no cycle between units)"
exit $status
