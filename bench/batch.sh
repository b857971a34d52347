#!/usr/bin/env bash
# Batch throughput: INFO and SCAN over every file of ../shared/corpus with GNU
# parallel (two jobs, one process per file and mode), once with the console
# text and once with --json; prints files per second for each and what the
# JSON report costs over the console text.
#
#   bench/batch.sh [BINARY] [ROUNDS]
#
# BINARY defaults to build/tremvolquadrisen; each kind is timed ROUNDS times
# (default 3), alternating, and the fastest round counts. Wall-clock time
# suffers on a shared machine; the tool's CPU time (the pass's, less that of
# the same pass with `true` in place of the tool) is the steadier figure.
# Macro folders and dumps go into a scratch folder removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

binary=$(realpath "${1:-build/tremvolquadrisen}")
rounds=${2:-3}
corpus=$(realpath ../shared/corpus 2>/dev/null || true)
[ -x "$binary" ] || { echo "no binary at $binary (build first, or name it)" >&2; exit 1; }
[ -d "$corpus" ] || { echo "no corpus at ../shared/corpus" >&2; exit 1; }
command -v parallel >/dev/null || { echo "GNU parallel is not installed" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
list="$scratch/files"
find "$corpus" -type f -print0 | sort -z >"$list"
files=$(tr -cd '\0' <"$list" | wc -c)

# One timed pass over every file in both modes: prints its wall-clock
# seconds and the CPU seconds (user + system) of it and all its children. The
# output is thrown away; the tool's statuses are not failures here (refusals
# are part of the corpus). `true` in place of the tool measures the harness.
run_pass() {
    local out="$scratch/out"
    rm -rf "$out" && mkdir "$out"
    /usr/bin/time -f "%e %U %S" -o "$scratch/time" \
        parallel -0 -j2 --will-cite "$@" --output-dir "$out" {1} {2} ">/dev/null" "2>&1" "||" true \
        :::: "$list" ::: info scan
    awk '{ printf "%s %.3f\n", $1, $2 + $3 }' "$scratch/time"
}

# The fastest of the rounds (the machine may be shared), alternating kinds.
declare -A wall cpu
for ((r = 1; r <= rounds; r++)); do
    for kind in harness console json; do
        case $kind in
            harness) read -r w c < <(run_pass true) ;;
            console) read -r w c < <(run_pass "$binary") ;;
            json) read -r w c < <(run_pass "$binary" --json) ;;
        esac
        if [ -z "${wall[$kind]:-}" ] || (($(echo "$w < ${wall[$kind]}" | bc -l))); then wall[$kind]=$w; fi
        if [ -z "${cpu[$kind]:-}" ] || (($(echo "$c < ${cpu[$kind]}" | bc -l))); then cpu[$kind]=$c; fi
    done
done

calc() { echo "scale=6; $1" | bc -l; }
tool_cpu() { calc "${cpu[$1]} - ${cpu[harness]}"; }
echo "corpus: $files files, INFO and SCAN each ($((files * 2)) runs), parallel -j2, best of $rounds rounds"
for kind in console json; do
    printf '%-8s %7.2f s wall  %6.1f files/s   tool CPU %6.2f s (%.2f ms a run)\n' "$kind:" "${wall[$kind]}" \
        "$(calc "$files / ${wall[$kind]}")" "$(tool_cpu "$kind")" "$(calc "$(tool_cpu "$kind") * 1000 / ($files * 2)")"
done
printf 'harness: %7.2f s wall, %.2f s CPU (parallel and its shells, subtracted above)\n' "${wall[harness]}" "${cpu[harness]}"
printf 'JSON overhead: %+.1f %% wall, %+.1f %% tool CPU\n' \
    "$(calc "(${wall[json]} - ${wall[console]}) * 100 / ${wall[console]}")" \
    "$(calc "($(tool_cpu json) - $(tool_cpu console)) * 100 / $(tool_cpu console)")"
