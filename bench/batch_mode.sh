#!/usr/bin/env bash
# Batch mode against one process per file, over every file of ../shared/corpus
# with --json: `--batch --jobs 2` and `xargs -P2` starting the tool once per
# file, in the same rounds, alternating, for INFO and SCAN (and triage when the
# binary has it); prints files per second for each, their ratio and the CPU
# time a file costs in the batch. Then the cost of isolation alone: a batch
# of 10,000 tiny files (refused after their first bytes), beside reading the
# same files with cat. Last, the README's GNU parallel recipe for several
# machines, with two "hosts" that are this machine (an ssh stand-in that runs
# the command here): files per second, and whether its lines are those of one
# batch.
#
#   bench/batch_mode.sh [BINARY] [ROUNDS]
#
# BINARY defaults to build/tremvolquadrisen; each figure is the median of
# ROUNDS rounds (default 3). The load average before and after is printed: on
# a shared machine the wall-clock figures move with it, CPU time far less.
set -euo pipefail
cd "$(dirname "$0")/.."

binary=$(realpath "${1:-build/tremvolquadrisen}")
rounds=${2:-3}
corpus=$(realpath ../shared/corpus 2>/dev/null || true)
[ -x "$binary" ] || { echo "no binary at $binary (build first, or name it)" >&2; exit 1; }
[ -d "$corpus" ] || { echo "no corpus at ../shared/corpus" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
list="$scratch/files"
find "$corpus" -type f -print0 | sort -z >"$list"
files=$(tr -cd '\0' <"$list" | wc -c)
tiny=10000
mkdir "$scratch/tiny"
(cd "$scratch/tiny" && seq 1 "$tiny" | while read -r i; do printf 'not an office document %d\n' "$i" >"t$i.doc"; done)
find "$scratch/tiny" -type f -print0 >"$scratch/tinylist"

modes="info scan"
if "$binary" --batch triage /dev/null >/dev/null 2>&1 || [ $? -ne 255 ]; then modes="$modes triage"; fi

# Runs the command given, its output thrown away, in a fresh output folder;
# prints wall-clock seconds and CPU seconds (user + system, children too).
timed() {
    local out="$scratch/out"
    rm -rf "$out" && mkdir "$out"
    /usr/bin/time -f "%e %U %S" -o "$scratch/time" "$@" >/dev/null 2>&1 || true
    # (a command that ends with a status other than 0 adds a line before it)
    tail -n 1 "$scratch/time" | awk '{ printf "%s %.3f\n", $1, $2 + $3 }'
}
per_file() { timed xargs -0 -P2 -I{} "$binary" --json --output-dir "$scratch/out" {} "$1" <"$list"; }
batch() { timed "$binary" --batch --jobs "$2" -0 --files-from "$3" --output-dir "$scratch/out" "$1"; }
read_only() { timed xargs -0 cat <"$scratch/tinylist"; }

declare -A wall cpu
add() { wall[$1]="${wall[$1]:-} $2"; cpu[$1]="${cpu[$1]:-} $3"; }
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 1; r <= rounds; r++)); do
    for mode in $modes; do
        read -r w c < <(batch "$mode" 2 "$list") && add "batch-$mode" "$w" "$c"
        read -r w c < <(per_file "$mode") && add "xargs-$mode" "$w" "$c"
    done
    for jobs in 1 2; do
        read -r w c < <(batch scan "$jobs" "$scratch/tinylist") && add "tiny-$jobs" "$w" "$c"
    done
    read -r w c < <(read_only) && add "tiny-cat" "$w" "$c"
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

calc() { echo "scale=6; $1" | bc -l; }
echo "corpus: $files files, --json, median of $rounds rounds, two jobs each way"
for mode in $modes; do
    bw=$(median "${wall[batch-$mode]}") bc=$(median "${cpu[batch-$mode]}")
    xw=$(median "${wall[xargs-$mode]}") xc=$(median "${cpu[xargs-$mode]}")
    printf '%-6s --batch --jobs 2 %6.2f s %7.1f files/s (CPU %.3f ms a file)   xargs -P2 %6.2f s %6.1f files/s (CPU %.2f ms a file)   %5.1fx\n' \
        "$mode" "$bw" "$(calc "$files / $bw")" "$(calc "$bc * 1000 / $files")" \
        "$xw" "$(calc "$files / $xw")" "$(calc "$xc * 1000 / $files")" "$(calc "$xw / $bw")"
done
cw=$(median "${wall[tiny-cat]}") cc=$(median "${cpu[tiny-cat]}")
for jobs in 1 2; do
    tw=$(median "${wall[tiny-$jobs]}") tc=$(median "${cpu[tiny-$jobs]}")
    printf 'isolation, %d tiny files, --jobs %d: %.3f ms wall, %.3f ms CPU a file (%.3f ms CPU beyond reading it with cat)\n' \
        "$tiny" "$jobs" "$(calc "$tw * 1000 / $tiny")" "$(calc "$tc * 1000 / $tiny")" "$(calc "($tc - $cc) * 1000 / $tiny")"
done

# Past one machine: the README's recipe, two "hosts" that are this machine.
if command -v parallel >/dev/null; then
    ssh_stand_in="$scratch/ssh"
    cat >"$ssh_stand_in" <<'EOF'
#!/bin/sh
# ssh as GNU parallel calls it (options, host, "--", command): runs the command here.
while [ $# -gt 0 ]; do case $1 in -o|-p|-l|-i|-F) shift 2 ;; -*) shift ;; *) break ;; esac; done
shift
[ "$1" = "--" ] && shift
exec sh -c "$*"
EOF
    chmod +x "$ssh_stand_in"
    rm -rf "$scratch/out" && mkdir "$scratch/out"
    start=$(date +%s.%N)
    parallel --pipe -N 400 --recend '\0' --ssh "$ssh_stand_in" --sshlogin 1/host1,1/host2 \
        "mkdir -p $scratch/out/{#} && $binary --batch --jobs 1 -0 --files-from - --output-dir $scratch/out/{#} scan" \
        <"$list" >"$scratch/fleet.jsonl" || true
    end=$(date +%s.%N)
    "$binary" --batch --jobs 2 -0 --files-from "$list" --output-dir "$scratch/out" scan >"$scratch/one.jsonl" || true
    # The lines without their batch object (a chunk's index is its place in the chunk).
    strip() { sed 's/,"batch":{"index":[0-9]*}}$/}/; s/"batch":{"index":[0-9]*,/"batch":{/' "$1" | sort; }
    if cmp -s <(strip "$scratch/fleet.jsonl") <(strip "$scratch/one.jsonl"); then same="the same lines as one batch"; else same="LINES DIFFER from one batch"; fi
    printf 'GNU parallel --sshlogin, two hosts of one worker each (this machine): %.1f files/s, %s\n' \
        "$(calc "$files / ($end - $start)")" "$same"
fi
