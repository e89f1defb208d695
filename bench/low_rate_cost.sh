#!/usr/bin/env bash
# What an open port costs the whole program at a low receive rate and at idle, measured from
# outside: Tarvo (offscreen) reads COM8, played by tarvo-devsim on a pseudo-terminal, and this
# script reads the CPU time and the voluntary context switches (wake-ups) of every thread from
# /proc. A plain reader (cat on the same kind of line) is measured the same way for reference.
#
#   bench/low_rate_cost.sh [BUILD_DIR] [SECONDS]     (default: build 20)
#
# Needs BUILD_DIR/app/tarvo and BUILD_DIR/tools/tarvo-devsim.
set -euo pipefail

build=${1:-build}
seconds=${2:-20}
tarvo=$build/app/tarvo
devsim=$build/tools/tarvo-devsim
for f in "$tarvo" "$devsim"; do
    [[ -x $f ]] || { echo "missing $f (build the tarvo and tarvo-devsim targets)" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

hz=$(getconf CLK_TCK)
# An 80-character line (78 visible characters, CR, LF) every 7 ms: 11.4 KB/s.
line="$(printf '%078d' 0)\\r\\n"
period=7

# Per thread: "tid name ticks voluntary-switches", one line each.
snapshot() {
    local pid=$1 t
    for t in /proc/"$pid"/task/*; do
        [[ -r $t/stat ]] || continue
        local stat name vol
        stat=$(cat "$t/stat" 2>/dev/null) || continue
        name=$(cat "$t/comm" 2>/dev/null) || continue
        vol=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null) || continue
        # Fields after the parenthesised name: utime is the 12th, stime the 13th.
        echo "${t##*/} ${name// /_} $(echo "${stat##*) }" | awk '{print $12 + $13}') $vol"
    done
}

# Prints per-thread wake-ups/s and CPU % of one core over the interval, then the totals.
# Sets TOTAL_CPU, TOTAL_WAKE and THREAD_WAKE[name] (wake-ups/s, summed over threads of a name).
declare -A THREAD_WAKE
measure() {
    local pid=$1
    local before after start end
    before=$(snapshot "$pid")
    start=$(date +%s.%N)
    sleep "$seconds"
    after=$(snapshot "$pid")
    end=$(date +%s.%N)
    THREAD_WAKE=()
    local report
    report=$(awk -v hz="$hz" -v t0="$start" -v t1="$end" '
        NR == FNR { ticks[$1] = $3; vol[$1] = $4; next }
        {
            dt = t1 - t0
            dticks = $3 - ($1 in ticks ? ticks[$1] : 0)
            dvol = $4 - ($1 in vol ? vol[$1] : 0)
            cpu[$2] += 100 * dticks / hz / dt
            wake[$2] += dvol / dt
            total_cpu += 100 * dticks / hz / dt
            total_wake += dvol / dt
        }
        END {
            for (n in cpu) printf "THREAD %-16s %8.1f wake-ups/s %6.2f %% CPU\n", n, wake[n], cpu[n]
            printf "TOTAL %.2f %.1f\n", total_cpu, total_wake
        }' <(echo "$before") <(echo "$after"))
    echo "$report" | grep '^THREAD' | sort -k2 | sed 's/^THREAD /    /'
    read -r _ TOTAL_CPU TOTAL_WAKE < <(echo "$report" | grep '^TOTAL')
    while read -r _ name wake _; do
        THREAD_WAKE[$name]=$wake
    done < <(echo "$report" | grep '^THREAD')
    printf '    %-16s %8.1f wake-ups/s %6.2f %% CPU\n' "(whole process)" "$TOTAL_WAKE" "$TOTAL_CPU"
}

start_device() { # [--lines ...]: plays COM8 in $work/ports
    rm -rf "$work/ports"
    mkdir -p "$work/ports"
    "$devsim" --dir "$work/ports" --port 8 --quiet "$@" &
    DEVICE=$!
    pids+=("$DEVICE")
    for _ in $(seq 100); do [[ -e $work/ports/COM8 ]] && return; sleep 0.05; done
    echo "the device simulator did not start" >&2
    exit 1
}

stop_pid() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

run_tarvo() { # label, then device options
    local label=$1
    shift
    start_device "$@"
    mkdir -p "$work/settings"
    TARVO_PORTS_DIR=$work/ports QT_QPA_PLATFORM=offscreen \
        "$tarvo" --settings-dir "$work/settings" --port COM8 >/dev/null 2>&1 &
    local pid=$!
    pids+=("$pid")
    sleep 3 # started, port open, first lines drawn
    echo "Tarvo, $label, ${seconds} s:"
    measure "$pid"
    stop_pid "$pid"
    stop_pid "$DEVICE"
}

echo "== Reference: a plain read() loop (cat) on the same line at 80 characters every ${period} ms"
start_device --lines "$line" --period "$period"
stty -F "$work/ports/COM8" raw -echo 2>/dev/null || true
cat "$work/ports/COM8" >/dev/null &
reader=$!
pids+=("$reader")
sleep 1
measure "$reader"
plain_cpu=$TOTAL_CPU
plain_wake=$TOTAL_WAKE
stop_pid "$reader"
stop_pid "$DEVICE"

echo
echo "== 80 characters every ${period} ms ($((80 * 1000 / period)) bytes/s, $((1000 / period)) lines/s)"
run_tarvo "low rate" --lines "$line" --period "$period"
busy_cpu=$TOTAL_CPU
busy_monitor=${THREAD_WAKE[comm-monitor]:-0}
echo
echo "== Idle: port open, nothing arrives, nothing is written"
run_tarvo "idle"
idle_cpu=$TOTAL_CPU
idle_wake=$TOTAL_WAKE
idle_engine=0
for name in comm-monitor comm-read comm-write tty-writer tty-modem; do
    idle_engine=$(awk -v a="$idle_engine" -v b="${THREAD_WAKE[$name]:-0}" 'BEGIN {print a + b}')
done

lines_per_s=$(awk -v p="$period" 'BEGIN {printf "%.1f", 1000 / p}')
echo
echo "== Goals beside the figures"
printf '  %-58s %s\n' "plain reader at the low rate (reference)" \
    "$plain_cpu % CPU, $plain_wake wake-ups/s"
printf '  %-58s %s\n' "whole process at the low rate (2.5 % before; picocom 0.70 %)" "$busy_cpu % CPU"
printf '  %-58s %s\n' "monitor wake-ups/s at the low rate (goal: below $lines_per_s lines/s)" \
    "$busy_monitor"
printf '  %-58s %s\n' "engine threads' wake-ups/s at idle (goal: 0)" "$idle_engine"
printf '  %-58s %s\n' "whole process at idle (16 wake-ups/s before; picocom 0)" \
    "$idle_wake wake-ups/s, $idle_cpu % CPU"
