#!/usr/bin/env bash
# What Tarvo costs while a device talks a little or not at all, measured from outside the real
# program on a virtual X display, beside a plain reader and picocom in the same run:
#
#   1. An 80-character line (78 characters, CR, LF) every 7 ms, as a device at 115200 baud
#      prints a line at a time: Tarvo in text and in hex view, time stamps off and on; then
#      lines of 78 random bytes (new ones every line, no line feed among them) and CR LF in
#      text view, against the ASCII lines' figure. In each interval a plain read() loop (cat),
#      picocom with its output thrown away, and picocom in an xterm on a display of its own
#      read the same lines from their own simulated devices, so that all share the machine's
#      load.
#   2. Idle: the port open, nothing arriving; the same readers.
#   3. What the screen shows at full speed, find and input latency: bench/log_view_bench on the
#      same display (skipped with --no-screen).
#
# Figures are CPU time (schedstat, in ns) and voluntary context switches (wake-ups) of
# every thread, from /proc, over the interval; the X server's CPU is what Tarvo's drawing adds
# (nothing else draws there).
#
#   bench/user_cost.sh [--no-screen] [BUILD_DIR] [SECONDS]    (default: build-rel 20)
#
# Needs BUILD_DIR/app/tarvo, BUILD_DIR/tools/tarvo-devsim and, for part 3,
# BUILD_DIR/bench/log_view_bench (build with -DCMAKE_BUILD_TYPE=Release for the figures).
# picocom, xterm and Xvfb are installed when missing (as root).
set -euo pipefail

screen=1
if [[ ${1:-} == --no-screen ]]; then
    screen=0
    shift
fi
build=${1:-build-rel}
seconds=${2:-20}
tarvo=$build/app/tarvo
devsim=$build/tools/tarvo-devsim
for f in "$tarvo" "$devsim"; do
    [[ -x $f ]] || { echo "missing $f (build the tarvo and tarvo-devsim targets)" >&2; exit 1; }
done

need=()
command -v picocom >/dev/null || need+=(picocom)
command -v Xvfb >/dev/null || need+=(xvfb)
command -v xterm >/dev/null || need+=(xterm)
command -v script >/dev/null || need+=(bsdutils)
if ((${#need[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
        echo "missing ${need[*]}: run as root once, or apt-get install ${need[*]}" >&2
        exit 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Displays of our own: Tarvo's, and the xterm's.
free_display() {
    local n
    for n in $(seq "$1" 150); do
        [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] && continue
        echo ":$n"
        return
    done
    echo "no free X display number" >&2
    exit 1
}
start_x() { # display; sets XSERVER
    Xvfb "$1" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    XSERVER=$!
    pids+=("$XSERVER")
    for _ in $(seq 100); do [[ -e /tmp/.X11-unix/X${1#:} ]] && return; sleep 0.05; done
    echo "Xvfb $1 did not start" >&2
    exit 1
}
display=$(free_display 90)
start_x "$display"
xserver=$XSERVER
termdisplay=$(free_display $((${display#:} + 1)))
start_x "$termdisplay"
termserver=$XSERVER
export DISPLAY=$display

line="$(printf '%078d' 0)\\r\\n"
period=7

# "pid tid ticks voluntary-switches", one line per thread of each process named.
snapshot() {
    local pid t
    for pid in "$@"; do
        for t in /proc/"$pid"/task/*; do
            local ns vol
            # CPU time in ns (schedstat's first field), and voluntary switches.
            ns=$(cut -d' ' -f1 "$t/schedstat" 2>/dev/null) || continue
            vol=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status" 2>/dev/null) || continue
            echo "$pid ${t##*/} $ns $vol"
        done
    done
}

# Measures the processes over $seconds; sets CPU[pid] (% of a core) and WAKE[pid] (per second).
declare -A CPU WAKE
measure() {
    local before after t0 t1
    before=$(snapshot "$@")
    t0=$(date +%s.%N)
    sleep "$seconds"
    after=$(snapshot "$@")
    t1=$(date +%s.%N)
    CPU=()
    WAKE=()
    while read -r pid cpu wake; do
        CPU[$pid]=$cpu
        WAKE[$pid]=$wake
    done < <(awk -v dt="$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" '
        NR == FNR { ticks[$2] = $3; vol[$2] = $4; next }
        {
            cpu[$1] += 100 * ($3 - ($2 in ticks ? ticks[$2] : 0)) / 1e9 / dt
            wake[$1] += ($4 - ($2 in vol ? vol[$2] : 0)) / dt
        }
        END { for (p in cpu) printf "%s %.2f %.1f\n", p, cpu[p], wake[p] }' \
        <(echo "$before") <(echo "$after"))
}

# Per thread of one process, by name: wake-ups/s and CPU over $seconds.
thread_report() {
    local pid=$1 before after
    before=$(snapshot "$pid" | while read -r p t ticks vol; do
        echo "$t $(cat /proc/"$p"/task/"$t"/comm 2>/dev/null | tr ' ' _) $ticks $vol"
    done)
    sleep "$seconds"
    after=$(snapshot "$pid" | while read -r p t ticks vol; do
        echo "$t $(cat /proc/"$p"/task/"$t"/comm 2>/dev/null | tr ' ' _) $ticks $vol"
    done)
    awk -v dt="$seconds" '
        NR == FNR { ticks[$1] = $3; vol[$1] = $4; next }
        {
            cpu[$2] += 100 * ($3 - ($1 in ticks ? ticks[$1] : 0)) / 1e9 / dt
            wake[$2] += ($4 - ($1 in vol ? vol[$1] : 0)) / dt
        }
        END { for (n in cpu) printf "      %-18s %7.1f wake-ups/s %6.2f %% CPU\n", n, wake[n], cpu[n] }' \
        <(echo "$before") <(echo "$after") | sort -k2 -n -r
}

start_device() { # dir, then device options; sets DEVICE
    local dir=$1
    shift
    rm -rf "$dir"
    mkdir -p "$dir"
    "$devsim" --dir "$dir" --port 8 --quiet "$@" &
    DEVICE=$!
    pids+=("$DEVICE")
    for _ in $(seq 100); do [[ -e $dir/COM8 ]] && return; sleep 0.05; done
    echo "the device simulator did not start" >&2
    exit 1
}

stop_pid() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

child_of() { # parent name: the child's pid, once it runs
    local child
    for _ in $(seq 100); do
        child=$(pgrep -P "$1" -x "$2" || true)
        [[ -n $child ]] && { echo "$child"; return; }
        sleep 0.05
    done
    echo "$2 did not start" >&2
    exit 1
}

# Starts the readers, each on a device of its own playing the given options; sets TARVO,
# PICOCOM, XTERM, XTERM_PICOCOM, PLAIN and DEVICES.
start_readers() { # hex(0/1) stamps(0/1), then device options
    local hex=$1 stamps=$2
    shift 2
    DEVICES=()
    start_device "$work/tarvo-ports" "$@"
    DEVICES+=("$DEVICE")
    start_device "$work/picocom-ports" "$@"
    DEVICES+=("$DEVICE")
    start_device "$work/plain-ports" "$@"
    DEVICES+=("$DEVICE")
    start_device "$work/xterm-ports" "$@"
    DEVICES+=("$DEVICE")

    rm -rf "$work/settings"
    mkdir -p "$work/settings"
    if ((stamps)); then
        printf '[OPTIONS]\nTimeStamps=1\n' >"$work/settings/TARVO.ini"
    fi
    local hexenv=()
    ((hex)) && hexenv=(TARVO_HEX=1)
    env "${hexenv[@]}" TARVO_PORTS_DIR="$work/tarvo-ports" QT_QPA_PLATFORM=xcb \
        "$tarvo" --settings-dir "$work/settings" --port COM8 >/dev/null 2>&1 &
    TARVO=$!
    pids+=("$TARVO")

    # picocom wants a terminal: script gives it one and throws its output away.
    script -qfc "picocom -q --nolock -b 115200 $work/picocom-ports/COM8" /dev/null \
        </dev/null >/dev/null 2>&1 &
    local wrapper=$!
    pids+=("$wrapper")
    PICOCOM=$(child_of "$wrapper" picocom)

    xterm -display "$termdisplay" -geometry 80x24 \
        -e picocom -q --nolock -b 115200 "$work/xterm-ports/COM8" >/dev/null 2>&1 &
    XTERM=$!
    pids+=("$XTERM")
    XTERM_PICOCOM=$(child_of "$XTERM" picocom)

    stty -F "$work/plain-ports/COM8" raw -echo
    cat "$work/plain-ports/COM8" >/dev/null &
    PLAIN=$!
    pids+=("$PLAIN")
    sleep 3 # started, ports open, first lines drawn
}

stop_readers() {
    stop_pid "$TARVO"
    stop_pid "$PLAIN"
    kill "$PICOCOM" "$XTERM_PICOCOM" 2>/dev/null || true
    stop_pid "$XTERM"
    for d in "${DEVICES[@]}"; do stop_pid "$d"; done
}

declare -A RESULT
run_case() { # key label hex stamps, then device options
    local key=$1 label=$2 hex=$3 stamps=$4
    shift 4
    start_readers "$hex" "$stamps" "$@"
    echo "== $label, ${seconds} s"
    measure "$TARVO" "$PICOCOM" "$PLAIN" "$xserver" "$XTERM" "$XTERM_PICOCOM" "$termserver"
    local term
    term=$(awk -v a="${CPU[$XTERM]}" -v b="${CPU[$XTERM_PICOCOM]}" 'BEGIN {printf "%.2f", a + b}')
    printf '    %-26s %6.2f %% CPU %8.1f wake-ups/s   (X server +%.2f %%)\n' Tarvo \
        "${CPU[$TARVO]}" "${WAKE[$TARVO]}" "${CPU[$xserver]}"
    printf '    %-26s %6.2f %% CPU %8.1f wake-ups/s\n' "picocom, output discarded" \
        "${CPU[$PICOCOM]}" "${WAKE[$PICOCOM]}"
    printf '    %-26s %6.2f %% CPU %8.1f wake-ups/s   (X server +%.2f %%)\n' \
        "picocom in xterm" "$term" \
        "$(awk -v a="${WAKE[$XTERM]}" -v b="${WAKE[$XTERM_PICOCOM]}" 'BEGIN {print a + b}')" \
        "${CPU[$termserver]}"
    printf '    %-26s %6.2f %% CPU %8.1f wake-ups/s\n' "plain read() loop" "${CPU[$PLAIN]}" \
        "${WAKE[$PLAIN]}"
    RESULT[$key.tarvo]=${CPU[$TARVO]}
    RESULT[$key.tarvowake]=${WAKE[$TARVO]}
    RESULT[$key.x]=${CPU[$xserver]}
    RESULT[$key.picocom]=${CPU[$PICOCOM]}
    RESULT[$key.term]=$term
    RESULT[$key.termx]=${CPU[$termserver]}
    RESULT[$key.plain]=${CPU[$PLAIN]}
    if [[ $key == text ]]; then
        echo "    Tarvo's threads, another ${seconds} s:"
        local threads
        threads=$(thread_report "$TARVO")
        echo "$threads"
        RESULT[monitor]=$(awk '$1 == "comm-monitor" {print $2}' <<<"$threads")
    fi
    stop_readers
}

lines_per_s=$(awk -v p="$period" 'BEGIN {printf "%.0f", 1000 / p}')
rate="80 characters every $period ms ($((80 * 1000 / period)) B/s, $lines_per_s lines/s)"
run_case text "text view, $rate" 0 0 --lines "$line" --period "$period"
run_case hex "hex view, $rate" 1 0 --lines "$line" --period "$period"
run_case textstamps "text view with time stamps, $rate" 0 1 --lines "$line" --period "$period"
run_case hexstamps "hex view with time stamps, $rate" 1 1 --lines "$line" --period "$period"
run_case binary "text view, lines of 78 random bytes, $rate" 0 0 --random-lines 78 --period "$period"
run_case idle "idle: the port open, nothing arrives" 0 0
echo "    Tarvo's threads at idle, another ${seconds} s:"
start_readers 0 0
thread_report "$TARVO"
stop_readers

echo
echo "== Goals beside the figures (same run; % of one core)"
goal() { printf '  %-44s %-40s goal: %s\n' "$1" "$2" "$3"; }
for key in text hex textstamps hexstamps; do
    goal "CPU at 11.4 KB/s, $key" \
        "$(printf 'Tarvo %.2f %% (X +%.2f %%)' "${RESULT[$key.tarvo]}" "${RESULT[$key.x]}")" \
        "$(printf '<= picocom %.2f %% (in xterm %.2f %%, X +%.2f %%; plain %.2f %%)' \
            "${RESULT[$key.picocom]}" "${RESULT[$key.term]}" "${RESULT[$key.termx]}" \
            "${RESULT[$key.plain]}")"
done
goal "CPU at 11.4 KB/s, text of random bytes" \
    "$(printf 'Tarvo %.2f %% (X +%.2f %%)' "${RESULT[binary.tarvo]}" "${RESULT[binary.x]}")" \
    "$(printf '<= 1.5 x text of ASCII lines, %.2f %% (ratio %.2f)' \
        "$(awk -v t="${RESULT[text.tarvo]}" 'BEGIN {print 1.5 * t}')" \
        "$(awk -v b="${RESULT[binary.tarvo]}" -v t="${RESULT[text.tarvo]}" \
            'BEGIN {print (t > 0 ? b / t : 0)}')")"
goal "port reader's wake-ups at 11.4 KB/s, text" "${RESULT[monitor]:-?}/s" \
    "below $lines_per_s lines/s (whole process $(printf '%.1f' "${RESULT[text.tarvowake]}")/s)"
goal "idle, port open" \
    "$(printf 'Tarvo %.1f wake-ups/s, %.2f %%' "${RESULT[idle.tarvowake]}" "${RESULT[idle.tarvo]}")" \
    "$(printf '0 wake-ups/s (picocom %.2f %%, plain %.2f %%)' "${RESULT[idle.picocom]}" \
        "${RESULT[idle.plain]}")"

if ((screen)); then
    viewbench=$build/bench/log_view_bench
    if [[ -x $viewbench ]]; then
        echo
        echo "== What the screen shows, find and latency (log_view_bench --screen on $display)"
        QT_QPA_PLATFORM=xcb "$viewbench" --screen
    else
        echo "missing $viewbench: part 3 skipped" >&2
    fi
fi
