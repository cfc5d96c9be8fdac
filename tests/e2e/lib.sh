# Helpers for driving the built updater the way a person meets it: a private X
# display, a local HTTP server, an isolated home and settings store, real keys
# and clicks. Sourced by the end-to-end cases and by tools/demo.

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Seconds any single wait may take; generous, so that a loaded machine passes too.
DEADLINE=${E2E_DEADLINE:-90}
# Servers end by themselves after this many seconds, should this script be killed outright.
LIFETIME=${E2E_LIFETIME:-1800}

E2E_ROOT=$(mktemp -d -t tarnwick-e2e.XXXXXX)
_session_pids=() # the X server: lives as long as the script
_row_pids=()     # servers and the updater of the current row

fail() {
    echo "FAIL: $*" >&2
    if [ -n "${ROW:-}" ]; then
        for f in updater.err server.log; do
            [ -s "$ROW/$f" ] && { echo "--- $f" >&2; tail -n 20 "$ROW/$f" >&2; }
        done
    fi
    [ -s "$E2E_ROOT/xvfb.log" ] && { echo "--- xvfb.log" >&2; tail -n 20 "$E2E_ROOT/xvfb.log" >&2; }
    exit 1
}

_stop() {
    local pid
    for pid in "$@"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "$@"; do
        wait "$pid" 2>/dev/null || true
    done
}

# _forget_pid PID: a process already reaped. Its number may soon be another
# process's (pid_max may be 32768), which stop_row must not kill.
_forget_pid() {
    local kept=() pid
    for pid in "${_row_pids[@]}"; do
        [ "$pid" = "$1" ] || kept+=("$pid")
    done
    _row_pids=(${kept[@]+"${kept[@]}"})
}

stop_row() {
    [ ${#_row_pids[@]} -eq 0 ] || _stop "${_row_pids[@]}"
    _row_pids=()
}

_cleanup() {
    stop_row
    [ ${#_session_pids[@]} -eq 0 ] || _stop "${_session_pids[@]}"
    if [ -n "${E2E_KEEP:-}" ]; then
        echo "kept $E2E_ROOT" >&2
    else
        rm -rf "$E2E_ROOT"
    fi
}
trap _cleanup EXIT
trap 'exit 130' INT TERM

# Nothing from the caller's environment may steer the program or reach the real
# home: no proxy, the X platform, a plain locale.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY QT_LOGGING_RULES QT_MESSAGE_PATTERN
export no_proxy=127.0.0.1,localhost
export QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8

alive() {
    [ -e "/proc/$1" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null
}

# wait_until WHAT COMMAND...: polls COMMAND until it succeeds, or fails the test after DEADLINE.
wait_until() {
    local what=$1 end=$((SECONDS + DEADLINE))
    shift
    until "$@"; do
        [ $SECONDS -lt $end ] || fail "timed out after ${DEADLINE}s waiting for $what"
        sleep 0.1
    done
}

# start_display [DPI]: a private X server on a display number that Xvfb picks free; sets DISPLAY.
# -noreset: a server that resets when its last client leaves drops a client
# connecting at that moment, such as the next row's updater.
start_display() {
    local file="$E2E_ROOT/display"
    : >"$file"
    timeout -k 5 "$LIFETIME" Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1920x1080x24 ${1:+-dpi "$1"} \
        3>"$file" 2>>"$E2E_ROOT/xvfb.log" &
    _session_pids+=($!)
    wait_until "the X server" grep -q '^[0-9]' "$file"
    DISPLAY=":$(head -n 1 "$file")"
    export DISPLAY
}

# begin_row NAME: fresh home, settings store, runtime, installation and served folders.
begin_row() {
    stop_row
    ROW="$E2E_ROOT/$1"
    mkdir -p "$ROW"/{home,config,runtime,inst,srv}
    chmod 700 "$ROW/runtime"
    export HOME="$ROW/home" XDG_CONFIG_HOME="$ROW/config" XDG_RUNTIME_DIR="$ROW/runtime"
    echo "== $1"
}

_port_from() {
    grep -q ' port [0-9]' "$1" 2>/dev/null
}

# serve: Python's stock HTTP server for $ROW/srv on a free port; sets PORT; requests land in $ROW/server.log.
serve() {
    timeout -k 5 "$LIFETIME" python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$ROW/srv" \
        >"$ROW/server.out" 2>"$ROW/server.log" &
    _row_pids+=($!)
    wait_until "the HTTP server" _port_from "$ROW/server.out"
    PORT=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$ROW/server.out" | head -n 1)
}

# The tests' HTTP server as a program (tests/support/faultserver.cpp): CTest and the Windows
# round name it in TARNWICK_TEST_SERVER.
TEST_SERVER=${TARNWICK_TEST_SERVER:-}

# serve_with WHAT ARG...: the test server with these arguments on a free port; sets PORT.
serve_with() {
    local what=$1
    shift
    [ -x "$TEST_SERVER" ] || fail "no test server (TARNWICK_TEST_SERVER=$TEST_SERVER)"
    timeout -k 5 "$LIFETIME" "$TEST_SERVER" --lifetime "$LIFETIME" "$@" >"$ROW/server.out" 2>"$ROW/server.log" &
    _row_pids+=($!)
    wait_until "$what" _port_from "$ROW/server.out"
    PORT=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$ROW/server.out" | head -n 1)
}

# serve_slowly: an update service whose package (/slow.zip, 64 MiB announced) trickles in at
# 20 KiB/s; sets PORT.
serve_slowly() {
    truncate -s 64M "$ROW/srv/slow.zip"
    serve_with "the trickling server" --folder "$ROW/srv" --rate 20480
    write_answer true "http://127.0.0.1:$PORT/slow.zip"
}

# serve_ranges [--cut-first FRACTION]: $ROW/srv with ranges and validators; with --cut-first
# the first download is cut after that fraction; sets PORT.
serve_ranges() {
    serve_with "the ranges server" --folder "$ROW/srv" "$@"
}

# free_port: a port on which nothing listens.
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# write_settings KEY=VALUE...: the [UpdateInfo] group of the program's settings store.
write_settings() {
    local file="$XDG_CONFIG_HOME/Unknown Organization/tarnwick-updater.conf"
    mkdir -p "$(dirname "$file")"
    { echo '[UpdateInfo]'; printf '%s\n' "$@"; } >"$file"
}

# write_answer RESULT [DOWNLOAD_URL]: what the service answers to every check.
write_answer() {
    printf '<update><result>%s</result><download>%s</download></update>\n' "$1" "${2:-}" \
        >"$ROW/srv/clientversion"
}

# make_files DIR NAME=CONTENT...: files (and folders, for a NAME ending in /) under DIR.
make_files() {
    local dir=$1 entry name
    shift
    for entry in "$@"; do
        name=${entry%%=*}
        if [[ $name == */ ]]; then
            mkdir -p "$dir/$name"
        else
            mkdir -p "$(dirname "$dir/$name")"
            printf '%s' "${entry#*=}" >"$dir/$name"
        fi
    done
}

# make_zip OUT NAME=CONTENT...: a package with these entries in this order; a NAME ending in / is a folder entry.
make_zip() {
    python3 - "$@" <<'EOF'
import sys, zipfile
out, entries = sys.argv[1], sys.argv[2:]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as package:
    for entry in entries:
        name, _, content = entry.partition("=")
        package.writestr(zipfile.ZipInfo(name) if name.endswith("/") else name, content)
EOF
}

# snapshot DIR: one line per folder and file under DIR, files with a checksum.
snapshot() {
    (
        cd "$1" || exit 1
        find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r path; do
            # The lock of the updater running over it (Windows), which goes with the updater.
            if [ "$path" = ./.twk-lock ] && [ -n "${UPDATER_PID:-}" ] && kill -0 "$UPDATER_PID" 2>/dev/null; then
                continue
            fi
            if [ -d "$path" ]; then
                echo "${path#./}/"
            # A file can go between find and here: the updater's temporary files do.
            elif sum=$( { sha256sum <"$path"; } 2>/dev/null); then
                echo "${path#./} ${sum:0:16}"
            fi
        done
    )
}

same_tree() {
    [ "$(snapshot "$1")" = "$(snapshot "$2")" ]
}

expect_same_tree() { # WHAT ACTUAL_DIR EXPECTED_DIR
    same_tree "$2" "$3" || fail "$1 differs from what was expected:
$(diff <(snapshot "$3") <(snapshot "$2") | sed -n 's/^< /  missing or different: /p; s/^> /  found instead: /p')"
}

expect_eq() { # WHAT ACTUAL EXPECTED
    [ "$2" = "$3" ] || fail "$1: expected '$3', got '$2'"
}

# start_updater ARG...: the program, started in the installation folder as the browser starts it.
start_updater() {
    (cd "$ROW/inst" && exec "$UPDATER" "$@" >"$ROW/updater.out" 2>"$ROW/updater.err") &
    UPDATER_PID=$!
    _row_pids+=("$UPDATER_PID")
}

window_names() {
    local id
    for id in $(xdotool search --onlyvisible --pid "$UPDATER_PID" 2>/dev/null); do
        printf '"%s" ' "$(xdotool getwindowname "$id" 2>/dev/null)"
    done
}

_find_window() { # NAME [NOT_ID]
    local id
    for id in $(xdotool search --onlyvisible --pid "$UPDATER_PID" 2>/dev/null); do
        [ "$id" != "${2:-}" ] || continue
        if [ "$(xdotool getwindowname "$id" 2>/dev/null)" = "$1" ]; then
            echo "$id"
            return 0
        fi
    done
    return 1
}

# wait_window NAME [NOT_ID]: the id of the updater's visible top-level window with exactly this title
# (another than NOT_ID). Boxes are top-level windows of their own.
wait_window() {
    local end=$((SECONDS + DEADLINE))
    until _find_window "$@"; do
        alive "$UPDATER_PID" || fail "the updater ended before a window \"$1\" appeared"
        [ $SECONDS -lt $end ] || fail "no window \"$1\" within ${DEADLINE}s; visible: $(window_names)"
        sleep 0.1
    done
}

# press ID KEY: focuses the window and types the key on the keyboard.
press() {
    timeout "$DEADLINE" xdotool windowfocus --sync "$1" || fail "cannot focus window $1"
    xdotool key "$2"
}

# click ID X Y: moves the pointer to X,Y inside the window and clicks the left button.
# No --sync: the pointer may already be there from an earlier row, and --sync
# would then wait for a motion that never comes.
click() {
    xdotool mousemove --window "$1" "$2" "$3" click 1
}

# The window's one button ("Cancel", later "Close"), by its place in the 450x120 window.
click_window_button() {
    click "$1" 387 81
}

# close_from_title_bar ID: what a window manager sends when its close button is pressed.
close_from_title_bar() {
    python3 "$E2E_DIR/wmclose.py" "$1" || fail "cannot send WM_DELETE_WINDOW to $1"
}

# expect_exit CODE: the updater ends, within the deadline, with this exit code.
expect_exit() {
    local end=$((SECONDS + DEADLINE)) code=0
    while alive "$UPDATER_PID"; do
        [ $SECONDS -lt $end ] || fail "the updater still runs after ${DEADLINE}s; visible: $(window_names)"
        sleep 0.1
    done
    wait "$UPDATER_PID" || code=$?
    _forget_pid "$UPDATER_PID"
    expect_eq "exit code" "$code" "$1"
}

expect_running() { # WHY
    alive "$UPDATER_PID" || fail "the updater ended: $1"
}

# screenshot ID FILE: the window as drawn, once its picture has settled.
screenshot() {
    local id=$1 out=$2 geometry previous="" current end=$((SECONDS + DEADLINE))
    geometry=$(xwininfo -id "$id" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
        /Width:/ {w=$NF} /Height:/ {h=$NF} END {printf "%dx%d+%d+%d", w, h, x, y}')
    while :; do
        import -window root -crop "$geometry" +repage "$E2E_ROOT/shot.png"
        current=$(convert "$E2E_ROOT/shot.png" -format '%#/%k' info:)
        # Settled: drawn (more than a couple of colours) and the same as a moment ago.
        [ "$current" = "$previous" ] && [ "${current#*/}" -gt 2 ] && break
        [ $SECONDS -lt $end ] || fail "window $id never settled for a screenshot"
        previous=$current
        sleep 0.3
    done
    mkdir -p "$(dirname "$out")"
    cp "$E2E_ROOT/shot.png" "$out"
}
