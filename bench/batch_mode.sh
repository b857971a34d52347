#!/usr/bin/env bash
# Batch mode against one process per file: INFO and SCAN over every file of
# ../shared/corpus, once with GNU parallel starting the tool for each file
# (two jobs, as in the README) and once with `--batch --jobs 2`; prints files
# per second for each and the ratio. Then the cost of isolating each file in
# a worker of its own: a batch of 1,000 tiny files (refused after their first
# bytes), with one job and with two, in milliseconds of wall-clock and CPU
# time per file.
#
#   bench/batch_mode.sh [BINARY] [ROUNDS]
#
# BINARY defaults to build/tremvolquadrisen; each figure is the fastest of
# ROUNDS rounds (default 2). The load average before and after is printed:
# on a shared machine the wall-clock figures move with it, CPU time less.
set -euo pipefail
cd "$(dirname "$0")/.."

binary=$(realpath "${1:-build/tremvolquadrisen}")
rounds=${2:-2}
corpus=$(realpath ../shared/corpus 2>/dev/null || true)
[ -x "$binary" ] || { echo "no binary at $binary (build first, or name it)" >&2; exit 1; }
[ -d "$corpus" ] || { echo "no corpus at ../shared/corpus" >&2; exit 1; }
command -v parallel >/dev/null || { echo "GNU parallel is not installed" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
list="$scratch/files"
find "$corpus" -type f -print0 | sort -z >"$list"
files=$(tr -cd '\0' <"$list" | wc -c)
mkdir "$scratch/tiny"
for i in $(seq 1 1000); do printf 'not an office document %d\n' "$i" >"$scratch/tiny/t$i.doc"; done
find "$scratch/tiny" -type f -print0 >"$scratch/tinylist"

# Runs the command given, its output thrown away, in a fresh output folder;
# prints wall-clock seconds and CPU seconds (user + system, children too).
timed() {
    local out="$scratch/out"
    rm -rf "$out" && mkdir "$out"
    /usr/bin/time -f "%e %U %S" -o "$scratch/time" "$@" >/dev/null 2>&1 || true
    # (a command that ends with a status other than 0 adds a line before it)
    tail -n 1 "$scratch/time" | awk '{ printf "%s %.3f\n", $1, $2 + $3 }'
}
per_file() { timed parallel -0 -j2 --will-cite "$binary" --json --output-dir "$scratch/out" {} "$1" :::: "$list"; }
batch() { timed "$binary" --batch --jobs "$2" -0 --files-from "$3" --output-dir "$scratch/out" "$1"; }

declare -A wall cpu
best() {  # best KEY WALL CPU
    if [ -z "${wall[$1]:-}" ] || (($(echo "$2 < ${wall[$1]}" | bc -l))); then wall[$1]=$2; fi
    if [ -z "${cpu[$1]:-}" ] || (($(echo "$3 < ${cpu[$1]}" | bc -l))); then cpu[$1]=$3; fi
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= rounds; r++)); do
    for mode in info scan; do
        read -r w c < <(per_file "$mode") && best "parallel-$mode" "$w" "$c"
        read -r w c < <(batch "$mode" 2 "$list") && best "batch-$mode" "$w" "$c"
    done
    for jobs in 1 2; do
        read -r w c < <(batch scan "$jobs" "$scratch/tinylist") && best "tiny-$jobs" "$w" "$c"
    done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

calc() { echo "scale=6; $1" | bc -l; }
echo "corpus: $files files, best of $rounds rounds, two jobs"
for mode in info scan; do
    p=parallel-$mode b=batch-$mode
    printf '%-4s GNU parallel %7.2f s %7.1f files/s (CPU %6.2f s)   --batch %6.2f s %7.1f files/s (CPU %6.2f s)   %5.1fx\n' \
        "$mode" "${wall[$p]}" "$(calc "$files / ${wall[$p]}")" "${cpu[$p]}" \
        "${wall[$b]}" "$(calc "$files / ${wall[$b]}")" "${cpu[$b]}" "$(calc "${wall[$p]} / ${wall[$b]}")"
done
for jobs in 1 2; do
    printf 'isolation, 1000 tiny files, --jobs %d: %.2f ms wall, %.2f ms CPU a file\n' "$jobs" \
        "$(calc "${wall[tiny-$jobs]} * 1000 / 1000")" "$(calc "${cpu[tiny-$jobs]} * 1000 / 1000")"
done
