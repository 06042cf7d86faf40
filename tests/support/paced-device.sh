#!/usr/bin/env bash
# A paced test audio device: a JACK server on its dummy back end (which keeps
# real time from the system clock) with jack_capture recording every cycle, and
# an ALSA configuration whose default PCM plays straight into the recorder. A
# program pointed at it is paced like a sound card, and the capture holds
# exactly what it played.
#
#   paced-device.sh start DIR [OWNER_PID]
#       Starts the server and the recorder for DIR (created if missing) and
#       writes DIR/env, the KEY=VALUE lines a program needs in its environment
#       (ALSA_CONFIG_PATH, JACK_DEFAULT_SERVER, JACK_NO_START_SERVER); prints
#       the same lines. With OWNER_PID, the device stops by itself once that
#       process is gone, so a crashed test leaves no server behind.
#   paced-device.sh stop DIR
#       Stops the recorder (which flushes DIR/capture.raw), then the server.
#       Signals only the processes that `start DIR` started.
#   paced-device.sh restart DIR [OWNER_PID]
#       As a station's sound server that is restarted: stops the device if it
#       still runs, then starts it again under the same server name, so that
#       DIR/env stays as it was. After a stop, `start DIR` instead brings up a
#       server under another name (and rewrites DIR/env).
#
# DIR/capture.raw is raw float32 little-endian interleaved stereo at 44,100 Hz,
# with silence before and after what was played; each start begins it afresh.
# Each DIR gets its own server name, so several devices can run at once. The
# server's and the recorder's output stay in DIR/jackd.log and
# DIR/jack_capture.log; after a stop, DIR/xruns holds how many xruns the
# device had (see count_xruns).
set -u

usage() {
    echo "usage: $0 start DIR [OWNER_PID] | stop DIR | restart DIR [OWNER_PID]" >&2
    exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
owner=${3:-}
# jackd's settings and anything it writes under HOME stay inside DIR.
export HOME="$dir/home" JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1

# True while PID runs. A process that has exited counts as gone even before
# it is reaped: once this script has returned, its children belong to init,
# which may take seconds to reap them.
running() {
    local state
    state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "${state%% *}" != Z ]
}

# True when PID is running and its command line contains TEXT: guards against
# signalling a process that reused a PID recorded long ago.
ours() {
    local pid=$1 text=$2
    [ -n "$pid" ] && running "$pid" || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$text"
}

# Sends SIGNAL to the process recorded in FILE if it is still ours, waits up
# to 10 s for it to end (then kills it), and forgets it.
end_process() {
    local file=$1 signal=$2 text=$3 pid i
    [ -f "$file" ] || return 0
    pid=$(cat "$file")
    if ours "$pid" "$text"; then
        kill "-$signal" "$pid" 2>/dev/null
        for ((i = 0; i < 200; i++)); do
            running "$pid" || break
            sleep 0.05
        done
        running "$pid" && kill -KILL "$pid" 2>/dev/null
    fi
    rm -f "$file"
}

# A JACK server that had to be killed (it hangs on SIGTERM once a client was
# killed mid-cycle) leaves its slot in JACK's machine-wide registry of servers
# (eight slots, reclaimed only by a server of the same name, and ours are
# never used again) and its files in /dev/shm. Left there, they would soon
# keep every paced device on the machine from starting, so free them. The
# registry (JACK 1.9's layout, checked by its header length of 2,136 bytes)
# has a 24-byte header, then eight 264-byte slots of a 4-byte PID and a name.
forget_server() {
    local name=$1 registry=/dev/shm/jack-shm-registry offset pid
    if [ -f "$registry" ] && [ "$(od -An -t d4 -j 16 -N 4 "$registry" | tr -d ' ')" = 2136 ]; then
        offset=$(grep -obaF -- "jack-$(id -u):$name:" "$registry" 2>/dev/null | head -n 1 | cut -d: -f1)
        if [ -n "$offset" ] && [ "$offset" -lt 2136 ] && [ $(((offset - 28) % 264)) -eq 0 ]; then
            pid=$(od -An -t d4 -j $((offset - 4)) -N 4 "$registry" | tr -d ' ')
            if [ -n "$pid" ] && ! running "$pid"; then
                dd if=/dev/zero of="$registry" bs=264 seek=$((offset - 4)) count=1 \
                    oflag=seek_bytes conv=notrunc status=none
            fi
        fi
    fi
    rm -f "/dev/shm/jack_${name}_"* "/dev/shm/jack_sem."*"_${name}_"*
}

stop_device() {
    [ -d "$dir" ] || return 0
    local name
    name=$(cat "$dir/server-name" 2>/dev/null) || return 0
    # The watcher stops the device by running this script in its own place.
    if [ "$(cat "$dir/watcher.pid" 2>/dev/null)" = "$$" ]; then
        rm -f "$dir/watcher.pid"
    else
        end_process "$dir/watcher.pid" TERM "$dir"
    fi
    end_process "$dir/jack_capture.pid" INT "$dir/capture.raw"
    end_process "$dir/jackd.pid" TERM "$name"
    forget_server "$name"
    count_xruns
}

# Writes DIR/xruns: the number of xruns the device had while it ran, as the
# larger of the server's count (a line of its log for each: a cycle that came
# late, or a client that did not finish in time) and the recorder's (it
# reports the xruns it was told of when it stops), then both counts.
count_xruns() {
    local server recorder
    server=$(grep -c 'XRun' "$dir/jackd.log" 2>/dev/null)
    recorder=$(sed -n 's/.*encountered \([0-9][0-9]*\) jack x-runs.*/\1/p' "$dir/jack_capture.log" 2>/dev/null | tail -n 1)
    server=${server:-0} recorder=${recorder:-0}
    echo "$((server > recorder ? server : recorder)) server=$server recorder=$recorder" >"$dir/xruns"
}

# JACK names the socket a client is reached on during its open after the
# client alone (/dev/shm/jack_lsp_0_0), whatever its server. Two jack_lsp, or
# two jack_capture, opening at once on two devices take the same socket; one
# server then can't reach its client ("Cannot connect to client name = lsp")
# and that open fails. The clients opened here take turns, machine-wide.
client_lock=/tmp/dz-paced-jack-clients.lock
holding_client_lock=

lists_port() {
    if [ -n "$holding_client_lock" ]; then
        JACK_DEFAULT_SERVER=$1 jack_lsp 2>/dev/null | grep -qx -- "$2"
    else
        JACK_DEFAULT_SERVER=$1 flock -w 30 "$client_lock" jack_lsp 2>/dev/null | grep -qx -- "$2"
    fi
}

# Waits up to 30 s (a loaded machine starts slowly) for PORT to appear, as
# long as the server is alive. Only running is asked of it: the server was
# just started, and until its process has got to exec, its command line is
# still this script's.
wait_for_port() {
    local name=$1 port=$2 i
    for ((i = 0; i < 300; i++)); do
        lists_port "$name" "$port" && return 0
        running "$(cat "$dir/jackd.pid")" || return 1
        sleep 0.1
    done
    return 1
}

fail() {
    echo "paced-device: $1" >&2
    for log in "$dir/jackd.log" "$dir/jack_capture.log"; do
        [ -s "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
    done
    stop_device
    exit 1
}

# start_device [NAME]: under NAME, else under a new name.
start_device() {
    command -v jackd >/dev/null || { echo "paced-device: jackd is not installed" >&2; exit 3; }
    command -v jack_capture >/dev/null || { echo "paced-device: jack_capture is not installed" >&2; exit 3; }
    mkdir -p "$dir/home" || exit 1
    dir=$(cd "$dir" && pwd)
    HOME="$dir/home"
    [ -f "$dir/jackd.pid" ] && { echo "paced-device: already started in $dir" >&2; exit 1; }

    # Unique per folder and per start: the folder's checksum and this shell's PID.
    local name=${1:-}
    [ -n "$name" ] || name="dztest-$(printf '%s' "$dir" | cksum | cut -d' ' -f1)-$$"
    echo "$name" >"$dir/server-name"
    rm -f "$dir/capture.raw"

    # JACK runs at most eight servers on a machine. When all are taken (by
    # tests running at the same time, here or in other builds), wait for one
    # to end: up to two minutes.
    local attempt
    for ((attempt = 0; ; attempt++)); do
        # Without job control, background jobs share this shell's process group,
        # so setsid does not fork and $! is the server itself.
        # -S (synchronous): in the default mode a late cycle loses a period of the capture.
        setsid jackd -n "$name" -S -t 5000 -d dummy -r 44100 -p 1024 -C 2 -P 2 \
            </dev/null >"$dir/jackd.log" 2>&1 &
        echo $! >"$dir/jackd.pid"
        wait_for_port "$name" system:playback_1 && break
        grep -q "Too many servers already active" "$dir/jackd.log" && [ "$attempt" -lt 60 ] ||
            fail "the JACK server did not start"
        end_process "$dir/jackd.pid" TERM "$name"
        sleep 2
    done

    # The recorder's open holds the turn until its ports are there.
    exec 9>"$client_lock"
    flock -w 60 9 || fail "no turn to open jack_capture within 60 s"
    holding_client_lock=1
    JACK_DEFAULT_SERVER=$name setsid jack_capture --no-stdin --disable-console --manual-connections \
        -c 2 -f raw "$dir/capture.raw" </dev/null >"$dir/jack_capture.log" 2>&1 9>&- &
    echo $! >"$dir/jack_capture.pid"
    wait_for_port "$name" jack_capture:input2 || fail "jack_capture did not start"
    holding_client_lock=
    exec 9>&-

    # The capture ports only keep PortAudio's device probe quiet.
    cat >"$dir/asound.conf" <<EOF
pcm.!default {
    type jack
    playback_ports { 0 jack_capture:input1; 1 jack_capture:input2; }
    capture_ports { 0 system:capture_1; 1 system:capture_2; }
}
EOF
    cat >"$dir/env" <<EOF
ALSA_CONFIG_PATH=$dir/asound.conf
JACK_DEFAULT_SERVER=$name
JACK_NO_START_SERVER=1
EOF

    if [ -n "$owner" ]; then
        # Detached and deaf to the owner's terminal and pipes; ends with the
        # device, or stops it when the owner is gone.
        setsid bash -c '
            while kill -0 "$1" 2>/dev/null && [ -f "$2/jackd.pid" ]; do sleep 1; done
            [ -f "$2/jackd.pid" ] && exec bash "$3" stop "$2"' watcher "$owner" "$dir" "$0" \
            </dev/null >/dev/null 2>&1 &
        echo $! >"$dir/watcher.pid"
    fi
    cat "$dir/env"
}

case $cmd in
start) start_device ;;
stop)
    dir=$(cd "$dir" 2>/dev/null && pwd) || exit 0
    stop_device
    ;;
restart)
    name=$(cat "$dir/server-name" 2>/dev/null) || { echo "paced-device: never started in $dir" >&2; exit 1; }
    dir=$(cd "$dir" && pwd)
    stop_device
    start_device "$name"
    ;;
*) usage ;;
esac
