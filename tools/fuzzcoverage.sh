#!/bin/sh
# What the fuzz targets' corpora reach, together: replays each target's
# corpus (fuzz/corpus/<name>/) once in a fuzzing build and prints, for the
# union of every target replayed, the covered and total edges of each
# source file and function asked for.
#   tools/fuzzcoverage.sh <fuzzing build> [-v] [-f <file>]... [-F <function>]... [target ...]
# Without targets, every target of the build; -v lists each function of the
# files too. Files are paths in the checkout and always include
# sources/kvsysnet.cpp, sources/protocol76.cpp and sources/monster.cpp;
# functions are qualified names without their parameters (a file's own
# without "(anonymous namespace)::") and always include
# Protocol76::serveMessage and the rest of the path by which the network
# threads serve a player's requests, the throws onto the map, the walks'
# timed steps and the account manager's making of a character.
#
# The build to measure is the coverage build (make build BUILD=build-fuzzcov
# FUZZ_COVERAGE=1: the fuzz targets as libFuzzer programs, without the
# sanitizers). The sanitizer build works too, but there the sanitizers'
# checks add blocks of their own, over half of all: the report of a fault,
# which a sound run never reaches, and the type check's lookup of a type it
# has not seen lately, which depends on where the process's code was loaded
# (so its figures move from run to run), and they say less about the code.
#
# An edge is one of libFuzzer's coverage points (a block of the build's
# code, instrumented by -fsanitize=fuzzer-no-link); a function's
# edges are those of its code as compiled, what the compiler inlined into it
# included, not those of the lambdas or functions it calls. Each replay runs
# with -runs=0 -print_coverage=1, which lists every function of the program
# in the order of its coverage table with its number of edges, and with
# -features_dir, where libFuzzer writes the features each input added: an
# edge's feature is its place in that table times 8 plus its hit-count
# bucket, so the features name the covered edges exactly. Every program
# links the same objects, so a function's n-th edge is the same code in
# each: an edge counts as covered when any one program's corpus covered it,
# and counts once. An edge that a program's own thread (a file writer) ran
# after its input's features were taken is printed but has no feature: the
# script says so, and counts a function as covered at least as far as one
# program printed it (a lower bound of the union where that happens).
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
    echo "usage: tools/fuzzcoverage.sh <fuzzing build> [-v] [-f <file>]... [-F <function>]... [target ...]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
shift
files="sources/kvsysnet.cpp sources/protocol76.cpp sources/monster.cpp"
functions="Protocol76::serveMessage Protocol76::serveStep Protocol76::serveThrow Protocol76::resumeRequest
Protocol76::endReading Protocol76::waitOutFight Protocol76::throwOnMap Game::checkPlayerWalk
Game::checkPlayerWalkTo managerChooseName managerChooseSex managerChooseVocation managerConfirm
accountReads listOnAccount makeCharacterFiles answerNewCharacter"
targets=""
verbose=0
while [ $# -gt 0 ]; do
    case "$1" in
    -v) verbose=1; shift ;;
    -f) files="$files $2"; shift 2 ;;
    -F) functions="$functions $2"; shift 2 ;;
    *) targets="$targets $1"; shift ;;
    esac
done
if [ -z "$targets" ]; then
    for bin in "$build"/fuzz_*; do
        [ -x "$bin" ] && targets="$targets ${bin#"$build"/fuzz_}"
    done
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Replays a target's corpus into $work/<target>/.
replay() {
    t=$1
    rm -rf "$work/$t"
    mkdir -p "$work/$t/features"
    # In a folder of its own, for any file the target writes.
    ( cd "$work/$t" && exec "$build/fuzz_$t" -runs=0 -close_fd_mask=3 -print_coverage=1 \
        -features_dir="$work/$t/features" "$root/fuzz/corpus/$t" ) > "$work/$t/log" 2>&1
    rc=$?
    if [ $rc -ne 0 ]; then
        echo "fuzz_$t: the replay of its corpus failed (exit $rc); its log ends:" >&2
        tail -n 20 "$work/$t/log" | sed 's/^/    /' >&2
        exit 1
    fi
    # The features as numbers, one a line (each file holds 32-bit words).
    find "$work/$t/features" -type f -exec od -An -tu4 -v {} + | tr -s ' ' '\n' | sed '/^$/d' \
        > "$work/$t/covered"
    grep -E '^(UN)?COVERED_FUNC: ' "$work/$t/log" > "$work/$t/functions"
    sed -n 's/^INFO: Loaded 1 PC tables (\([0-9]*\) PCs).*/\1/p' "$work/$t/log" > "$work/$t/pcs"
}

for t in $targets; do
    if ! "$build/fuzz_$t" -help=1 2>&1 | grep -q libFuzzer; then
        echo "$build/fuzz_$t is not a libFuzzer program (build with FUZZ_COVERAGE=1 or SANITIZE=1, under clang)" >&2
        exit 1
    fi
    replay "$t"
done

# One line per program and function, "target<TAB>name<TAB>file<TAB>first
# edge<TAB>edges<TAB>covered", then the covered edges of each program.
edgesOf() {
    awk -v t="$t" -v root="$root/" -v pcs="$(cat "$work/$t/pcs")" '
        FNR == NR {
            line = $0
            sub(/^(UN)?COVERED_FUNC: hits: [0-9]+ edges: /, "", line)
            split(line, counts, " ")
            split(counts[1], pair, "/")
            rest = substr(line, length(counts[1]) + 2)
            at = match(rest, / [^ ]*$/)
            name = substr(rest, 1, at - 1)
            where = substr(rest, at + 1)
            sub(/:[0-9]+$/, "", where)
            if (index(where, root) == 1)
                where = substr(where, length(root) + 1)
            ++n
            fname[n] = name; ffile[n] = where; ffirst[n] = total; fedges[n] = pair[2]; fprinted[n] = pair[1]
            total += pair[2]
            next
        }
        { if ($1 < total * 8) hit[int($1 / 8)] = 1 }
        END {
            if (total != pcs) {
                printf "fuzz_%s: its coverage print lists %d edges, its table holds %d\n", t, total, pcs > "/dev/stderr"
                exit 1
            }
            f = 1
            for (e = 0; e < total; ++e) {
                while (e >= ffirst[f] + fedges[f]) ++f
                if (e in hit) { ++fcovered[f]; print "E\t" fname[f] "\t" ffile[f] "\t" (e - ffirst[f]) }
            }
            for (f = 1; f <= n; ++f) {
                if (fcovered[f] + 0 > fprinted[f]) {
                    printf "fuzz_%s: %s: %d edges from the features, %d printed\n", t, fname[f], fcovered[f], fprinted[f] > "/dev/stderr"
                    exit 1
                }
                # Fewer: a thread of the program ran them after the input
                # features were taken; they count, but not which they were.
                if (fcovered[f] + 0 < fprinted[f])
                    printf "fuzz_%s: %s: %d of its %d edges covered were reached outside an input\n", t, fname[f], fprinted[f] - fcovered[f], fprinted[f] > "/dev/stderr"
                print "F\t" fname[f] "\t" ffile[f] "\t" fedges[f] "\t" fprinted[f]
            }
        }' "$work/$t/functions" "$work/$t/covered" > "$work/$t/edges"
}

for t in $targets; do
    # Now and then a coverage print has come out short of the program's
    # table (a line of it lost): the replay is tried once more.
    if edgesOf 2> "$work/$t/edges.err"; then
        cat "$work/$t/edges.err" >&2
    else
        replay "$t"
        edgesOf || exit 1
    fi
done

echo "Coverage of the corpora of:$targets"
echo "(edges covered / edges, for the union of the corpora)"
for t in $targets; do cat "$work/$t/edges"; done | awk -F '\t' -v files="$files" -v functions="$functions" -v verbose=$verbose '
    BEGIN {
        nf = split(files, fl, /[ \n]+/)
        nn = split(functions, fn, /[ \n]+/)
    }
    $1 == "F" {
        key = $2 SUBSEP $3
        if (!(key in edges)) { edges[key] = $4; fileEdges[$3] += $4 }
        if ($5 > printed[key]) printed[key] = $5
        next
    }
    $1 == "E" {
        key = $2 SUBSEP $3
        if (!((key, $4) in seen)) { seen[key, $4] = 1; ++covered[key] }
        next
    }
    END {
        # Never fewer than one program covered by itself.
        for (key in printed)
            if (printed[key] > covered[key] + 0) covered[key] = printed[key]
        for (key in covered) { split(key, part, SUBSEP); fileCovered[part[2]] += covered[key] }
        for (i = 1; i <= nf; ++i) {
            if (fl[i] == "" || (fl[i] in shown)) continue
            shown[fl[i]] = 1
            e = fileEdges[fl[i]] + 0; c = fileCovered[fl[i]] + 0
            printf "  %-44s %6d / %-6d %5.1f %%\n", fl[i], c, e, e ? 100 * c / e : 0
            if (!verbose) continue
            for (key in edges) {
                split(key, part, SUBSEP)
                if (part[2] == fl[i])
                    printf "      %6d / %-6d %s\n", covered[key] + 0, edges[key], part[1]
            }
        }
        for (i = 1; i <= nn; ++i) {
            if (fn[i] == "" || ((fn[i], "") in shown)) continue
            shown[fn[i], ""] = 1
            e = 0; c = 0
            for (key in edges) {
                split(key, part, SUBSEP)
                # Its own edges: not a lambda of it ("f(...)::$_0::operator()",
                # what follows its parameter list); a name in an anonymous
                # namespace is given without it, an ABI tag ("[abi:cxx11]")
                # is left out.
                name = part[1]
                sub(/^\(anonymous namespace\)::/, "", name)
                if (index(name, fn[i]) != 1) continue
                rest = substr(name, length(fn[i]) + 1)
                sub(/^(\[abi:[^]]*\])+/, "", rest)
                if (substr(rest, 1, 1) != "(") continue
                depth = 0
                for (at = 1; at <= length(rest); ++at) {
                    ch = substr(rest, at, 1)
                    if (ch == "(") ++depth
                    else if (ch == ")" && --depth == 0) break
                }
                if (index(substr(rest, at + 1), "::") == 0) {
                    e += edges[key]; c += covered[key]
                }
            }
            printf "  %-44s %6d / %-6d %5.1f %%\n", fn[i], c, e, e ? 100 * c / e : 0
        }
    }'
