# The deployed program under Wine as a person meets it; sourced by round.sh after lib.sh.
# Each case_NAME runs in a subshell of its own.

WINDOW_TITLE="Update TWK Browser"
BOX_TITLE="Update Browser."
BLOCKED_TITLE="Tarnwick Browser runing."
SETTINGS_KEY='HKCU\Software\Unknown Organization\tarnwick-updater\UpdateInfo'
MACHINE_KEY='HKLM\Software\Unknown Organization\tarnwick-updater\UpdateInfo'
HELPERS=$BUILD/tests/windows

OLD=(readme.txt="read me 1.1" plugins/ plugins/pdfview.dll="pdf 1.1" locales/ locales/en-US.pak="en 1.1")
PACKAGE=(plugins/pdfview.dll="pdf 2.0" TarnwickBrowser.exe="browser 2.0" locales/zh-CN.pak="zh 2.0"
    readme.txt="read me 2.0" extras/ extras/tool.txt="tool 2.0")

# win_row NAME: a fresh row; Wine sets %USERPROFILE% itself, so the profile's package
# folder, the run lock and the settings key are cleared instead.
win_row() {
    begin_row "$1"
    rm -rf "$PROFILE_DIR/tarnwick" "$TEMP_DIR/tarnwick-updater.lock"
    wine_reg delete 'HKCU\Software\Unknown Organization' /f || true
    wine_reg delete 'HKLM\Software\Unknown Organization' /f /reg:64 || true
    wine_reg delete 'HKLM\Software\Unknown Organization' /f /reg:32 || true
    DOWNLOADS=$PROFILE_DIR/tarnwick
}

# write_settings KEY=VALUE...: string values under the program's registry key.
write_settings() {
    local entry
    for entry in "$@"; do
        wine_reg add "$SETTINGS_KEY" /v "${entry%%=*}" /t REG_SZ /d "${entry#*=}" /f ||
            fail "reg add ${entry%%=*}"
    done
}

offer_update() { # ENTRY...
    make_zip "$ROW/srv/update_2.0.zip" "$@"
    serve
    write_answer true "http://127.0.0.1:$PORT/update_2.0.zip"
    write_settings "serviceUrl=http://127.0.0.1:$PORT" "version=1.1.0.001"
}

requests_for() { grep -c "\"GET $1 HTTP" "$ROW/server.log" || true; }

start_updater() { # the deployed program, or the one that UPDATER names
    (cd "$ROW/inst" && exec "$WINE" "${UPDATER:-$DEPLOY/tarnwick-updater.exe}" "$@" >"$ROW/updater.out" 2>"$ROW/updater.err") &
    UPDATER_PID=$!
    _row_pids+=("$UPDATER_PID")
}

# press ID KEY: Wine takes keys only from the focused window, which it must have mapped first.
press() {
    local end=$((SECONDS + DEADLINE))
    until xdotool windowfocus --sync "$1" 2>/dev/null; do
        [ $SECONDS -lt $end ] || fail "cannot focus window $1"
        sleep 0.2
    done
    xdotool key "$2"
}

# start_browser: the installation's browser.exe, started from the installation folder.
start_browser() {
    cp "$HELPERS/browser.exe" "$ROW/inst/browser.exe"
    (cd "$ROW/inst" && exec "$WINE" browser.exe "$(winpath "$ROW/browser.stop")" "$(winpath "$ROW/browser.ready")") \
        >"$ROW/browser.log" 2>&1 &
    BROWSER_PID=$!
    _row_pids+=("$BROWSER_PID")
    wait_until "browser.exe to run" test -e "$ROW/browser.ready"
}

stop_browser() {
    touch "$ROW/browser.stop"
    wait_until "browser.exe to end" eval '! alive "$BROWSER_PID"'
}

finish_with_button() { # the window after the update: still open, its button closes it
    local win
    win=$(wait_window "$WINDOW_TITLE")
    expect_running "the window must stay open after the update"
    press "$win" Return
    expect_exit 0
}

# The updater deployed in the installation goes on in a copy of its files (.tarnwick\run-<16 hex>\)
# and ends without a window; the copy is the updater from then on. It is no child of this
# shell, so its exit code cannot be read here: its log's end line tells how it ended.
COPY_PATTERN='run-[0-9a-f]{16}.tarnwick-updater\.exe'
follow_copy() {
    local parent=$UPDATER_PID code=0 copy
    wait_until "the first run to hand over to its copy" eval '! alive "$parent"'
    wait "$parent" || code=$?
    _forget_pid "$parent"
    expect_eq "the exit code of the run that handed over" "$code" 0
    local end=$((SECONDS + DEADLINE))
    until copy=$(row_copies | tail -1) && [ -n "$copy" ]; do
        [ $SECONDS -lt $end ] || fail "no copy of the updater runs: $(tail -3 "$DOWNLOADS/update.log" 2>/dev/null)
$(ps -eo pid,args | grep -i 'tarnwick-updater' | grep -v grep)"
        sleep 0.1
    done
    UPDATER_PID=$copy
    FOLLOWED_PID=$copy
    _row_pids+=("$copy")
    COPY_COMMAND=$(tr '\0' ' ' <"/proc/$copy/cmdline" | sed 's/[[:space:]]*$//')
}
# row_copies: the copies of the updater that run in this row's installation, oldest first.
row_copies() {
    local pid
    for pid in $(pgrep -f -- "$COPY_PATTERN" || true); do
        [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$ROW/inst" ] && echo "$pid"
    done
    return 0
}

stop_copies() { # whatever copy of this row still runs
    local pid
    for pid in $(row_copies); do
        kill -9 "$pid" 2>/dev/null || true
    done
}
eval "$(declare -f expect_exit | sed '1s/^expect_exit/_expect_child_exit/')"
expect_exit() { # CODE: a copy's end is waited for, its code is the log's to tell
    if [ "$UPDATER_PID" = "${FOLLOWED_PID:-}" ]; then
        wait_until "the copy of the updater to end" eval '! alive "$UPDATER_PID"'
        _forget_pid "$UPDATER_PID"
        return 0
    fi
    _expect_child_exit "$@"
}

# copy_folders: the copies' folders in the installation.
copy_folders() {
    find "$ROW/inst/.tarnwick" -mindepth 1 -maxdepth 1 -name 'run-*' -printf '%f\n' 2>/dev/null | LC_ALL=C sort
}

# drop_copies: after the last run ended, at most its own copy is left: it goes, and with it
# .tarnwick when nothing else is in it, so that the installation compares with a release.
drop_copies() {
    [ "$(copy_folders | wc -l)" -le 1 ] || fail "more than the last run's copy left: $(copy_folders | tr '\n' ' ')"
    rm -rf "$ROW/inst/.tarnwick"/run-*
    rmdir "$ROW/inst/.tarnwick" 2>/dev/null || true
}

# --- the deployed program's own resources, read on this side: the manifest's entries, the
# version information as the build's cache variables set it, and update.ico as the first icon.
case_resources() {
    python3 "$HERE/resources.py" "$DEPLOY/tarnwick-updater.exe" "$HERE/../../resources/update.ico" "$BUILD/CMakeCache.txt"
}

# --- an update: the offer, Enter, every file new, the package in %USERPROFILE%\tarnwick.
case_update() {
    trap stop_row EXIT
    win_row update
    make_files "$ROW/inst" "${OLD[@]}"
    make_files "$ROW/expected" "${OLD[@]}" "${PACKAGE[@]}"
    offer_update "${PACKAGE[@]}"
    start_updater
    box_id=$(wait_window "$BOX_TITLE")
    press "$box_id" Return
    wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    wait_until "the package in %USERPROFILE%\\tarnwick" cmp -s "$DOWNLOADS/update_2.0.zip" "$ROW/srv/update_2.0.zip"
    finish_with_button
    expect_same_tree "the updated installation" "$ROW/inst" "$ROW/expected"
    expect_eq "downloads" "$(requests_for /update_2.0.zip)" 1
}

# The package of the running-browser rows: browser.exe second, between two other entries.
RUNNING=(plugins/pdfview.dll="pdf 2.0" browser.exe="browser 2.0" readme.txt="read me 2.0")

# --- browser.exe runs: the box, with nothing replaced yet; Retry while it runs brings it
# again; Retry after it ended finishes the update, every file new and no temporary file left.
case_running() {
    trap stop_row EXIT
    local warning again
    win_row running
    make_files "$ROW/inst" "${OLD[@]}"
    start_browser
    cp -a "$ROW/inst" "$ROW/before"
    make_files "$ROW/expected" "${OLD[@]}" "${RUNNING[@]}"
    offer_update "${RUNNING[@]}"
    start_updater
    box_id=$(wait_window "$BOX_TITLE")
    press "$box_id" Return
    warning=$(wait_window "$BLOCKED_TITLE")
    expect_same_tree "the installation before the box" "$ROW/inst" "$ROW/before"
    cmp -s "$ROW/inst/browser.exe" "$HELPERS/browser.exe" || fail "the running browser.exe was changed"
    press "$warning" Return # Retry while it still runs
    again=$(wait_window "$BLOCKED_TITLE" "$warning")
    stop_browser
    press "$again" Return # Retry after it ended
    wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    finish_with_button
    expect_same_tree "the updated installation" "$ROW/inst" "$ROW/expected"
}

# --- browser.exe runs, Quit: the installation as it was, the entries before it too.
case_quit() {
    trap stop_row EXIT
    win_row quit
    make_files "$ROW/inst" "${OLD[@]}"
    start_browser
    offer_update "${RUNNING[@]}"
    start_updater
    box_id=$(wait_window "$BOX_TITLE")
    press "$box_id" Return
    box_id=$(wait_window "$BLOCKED_TITLE")
    press "$box_id" Escape
    expect_exit 0
    stop_browser
    cp -a "$ROW/inst" "$ROW/after"
    make_files "$ROW/expected" "${OLD[@]}"
    cp "$HELPERS/browser.exe" "$ROW/expected/browser.exe"
    expect_same_tree "the installation after Quit" "$ROW/inst" "$ROW/expected"
}

# held_row NAME SHARE: readme.txt held open by another process, sharing delete or not.
held_row() {
    local name=$1 share=$2
    win_row "$name"
    make_files "$ROW/inst" "${OLD[@]}"
    (cd "$ROW/inst" && exec "$WINE" "$HELPERS/holdfile.exe" readme.txt "$share" \
        "$(winpath "$ROW/hold.ready")" "$(winpath "$ROW/hold.stop")") >"$ROW/hold.log" 2>&1 &
    HOLDER_PID=$!
    _row_pids+=("$HOLDER_PID")
    wait_until "readme.txt to be held" test -e "$ROW/hold.ready"
    make_files "$ROW/expected" "${OLD[@]}" "${PACKAGE[@]}"
    offer_update "${PACKAGE[@]}"
    start_updater
    box_id=$(wait_window "$BOX_TITLE")
    press "$box_id" Return
}

release_held() {
    touch "$ROW/hold.stop"
    wait_until "the holder to end" eval '! alive "$HOLDER_PID"'
}

# --- a file held open by another process. Without FILE_SHARE_DELETE it cannot be
# replaced: the box, and Retry once it is released finishes. With FILE_SHARE_DELETE
# a rename may replace it or not, by the system's rename semantics (Wine: not); either
# way the update ends with every file new, the case says which it saw.
case_held() {
    trap stop_row EXIT
    local warning
    held_row held-no-share-delete no-share-delete
    warning=$(wait_window "$BLOCKED_TITLE")
    release_held
    press "$warning" Return
    wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    finish_with_button

    held_row held-share-delete share-delete
    HELD_OUTCOME=replaced
    local end=$((SECONDS + DEADLINE))
    until same_tree "$ROW/inst" "$ROW/expected"; do
        if _find_window "$BLOCKED_TITLE" >/dev/null; then
            HELD_OUTCOME=box
            break
        fi
        [ $SECONDS -lt $end ] || fail "neither replaced nor the box within ${DEADLINE}s"
        sleep 0.1
    done
    echo "   with FILE_SHARE_DELETE: $HELD_OUTCOME"
    if [ "$HELD_OUTCOME" = box ]; then
        release_held
        box_id=$(wait_window "$BLOCKED_TITLE")
        press "$box_id" Return
        wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    fi
    finish_with_button
    release_held
}

# --- the settings come from the registry key: the check goes where serviceUrl says and
# carries version; without the key the built-in default service is asked.
case_registry() {
    trap stop_row EXIT
    win_row registry
    make_files "$ROW/inst" "${OLD[@]}"
    serve
    write_answer false
    write_settings "serviceUrl=http://127.0.0.1:$PORT/" "version=3.2.1.7"
    start_updater
    box_id=$(wait_window "$BOX_TITLE")
    press "$box_id" Return
    expect_exit 0
    expect_eq "checks carrying the registry's version" "$(requests_for "/clientversion?versionNumber=3.2.1.7")" 1
}

# reg_value KEY VIEW NAME TYPE DATA: one value, VIEW 64 or 32 (HKLM's registry views).
reg_value() {
    wine_reg add "$1" /v "$3" /t "$4" /d "$5" /f "/reg:$2" || fail "reg add $1 $3 (/reg:$2)"
}

# views_row NAME VERSION: a check with the registry values the row has written; it must go
# to this row's server and carry VERSION.
views_row() {
    start_updater
    box_id=$(wait_window "$BOX_TITLE")
    press "$box_id" Return
    expect_exit 0
    expect_eq "$1: checks carrying $2" "$(requests_for "/clientversion?versionNumber=$2")" 1
}

# --- each value comes from HKCU, else HKLM's 64-bit view, else its 32-bit view; REG_EXPAND_SZ
# is expanded with the updater's environment; an empty version counts as missing. Addresses
# that would lose point at a port where nothing listens.
case_registry_views() {
    trap stop_row EXIT
    local dead=http://127.0.0.1:9
    win_row views-machine
    make_files "$ROW/inst" "${OLD[@]}"
    serve
    write_answer false
    reg_value "$MACHINE_KEY" 64 serviceUrl REG_SZ "http://127.0.0.1:$PORT"
    reg_value "$MACHINE_KEY" 32 serviceUrl REG_SZ "$dead"
    reg_value "$MACHINE_KEY" 32 version REG_SZ 4.0.32
    views_row "64-bit view's address, 32-bit view's version" 4.0.32

    win_row views-expand
    make_files "$ROW/inst" "${OLD[@]}"
    serve
    write_answer false
    export TWK_ROUND_PORT=$PORT TWK_ROUND_VERSION=5.0.64
    reg_value "$SETTINGS_KEY" 64 serviceUrl REG_EXPAND_SZ 'http://127.0.0.1:%TWK_ROUND_PORT%'
    reg_value "$SETTINGS_KEY" 64 version REG_SZ ''
    reg_value "$MACHINE_KEY" 64 serviceUrl REG_SZ "$dead"
    reg_value "$MACHINE_KEY" 64 version REG_EXPAND_SZ '%TWK_ROUND_VERSION%'
    reg_value "$MACHINE_KEY" 32 version REG_SZ 4.0.32
    views_row "expanded values, the user's empty version" 5.0.64
    unset TWK_ROUND_PORT TWK_ROUND_VERSION

    win_row views-empty
    make_files "$ROW/inst" "${OLD[@]}"
    serve
    write_answer false
    reg_value "$SETTINGS_KEY" 64 version REG_SZ ''
    reg_value "$MACHINE_KEY" 32 version REG_SZ ''
    reg_value "$MACHINE_KEY" 32 serviceUrl REG_SZ "http://127.0.0.1:$PORT"
    views_row "empty versions everywhere, the 32-bit view's address" 1.1.0.001

    # An address is a text: the user's number or empty text does not hide the machine's.
    local type
    for type in REG_DWORD REG_SZ; do
        win_row "views-user-address-$type"
        make_files "$ROW/inst" "${OLD[@]}"
        serve
        write_answer false
        if [ "$type" = REG_DWORD ]; then
            reg_value "$SETTINGS_KEY" 64 serviceUrl REG_DWORD 9
        else
            reg_value "$SETTINGS_KEY" 64 serviceUrl REG_SZ ''
        fi
        reg_value "$MACHINE_KEY" 64 serviceUrl REG_SZ "http://127.0.0.1:$PORT"
        reg_value "$MACHINE_KEY" 64 version REG_SZ 6.0.1
        views_row "the user's $type address, the machine's" 6.0.1
    done
}

# --- Authenticode: tools/sign-windows signs a copy of the deployed program and a DLL with a
# certificate made here. Each verifies with that self-signed certificate as the trusted root,
# and fails with another certificate as the root or after one byte changed: accepting an
# untrusted root would pass a signature by anyone. The signed program still runs.
case_signing() {
    trap 'stop_copies; stop_row' EXIT
    local pki name
    win_row signing
    pki=$ROW/pki
    mkdir -p "$pki"
    for name in publisher other; do
        openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj "/CN=Tarnwick Round $name" \
            -addext extendedKeyUsage=codeSigning -passout pass:round-secret \
            -keyout "$pki/$name.key" -out "$pki/$name.pem" 2>"$pki/openssl.log" || fail "openssl req: $(cat "$pki/openssl.log")"
    done
    (umask 077 && printf 'round-secret\n' >"$pki/pass")
    cp -a "$DEPLOY/." "$ROW/inst/"
    "$HERE/../../tools/sign-windows" --cert "$pki/publisher.pem" --key "$pki/publisher.key" --pass-file "$pki/pass" \
        --ca "$pki/publisher.pem" "$ROW/inst/tarnwick-updater.exe" "$ROW/inst/Qt5Core.dll" || fail "tools/sign-windows failed"
    for name in tarnwick-updater.exe Qt5Core.dll; do
        osslsigncode verify -CAfile "$pki/publisher.pem" -in "$ROW/inst/$name" >"$ROW/verify.log" 2>&1 ||
            fail "$name does not verify: $(tail -5 "$ROW/verify.log")"
        grep -q 'Subject: /CN=Tarnwick Round publisher' "$ROW/verify.log" || fail "$name: not signed by the round's publisher"
        ! osslsigncode verify -CAfile "$pki/other.pem" -in "$ROW/inst/$name" >/dev/null 2>&1 ||
            fail "$name verifies with another certificate as its root"
    done
    python3 -c 'import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[0x400] ^= 1
open(sys.argv[2], "wb").write(data)' "$ROW/inst/tarnwick-updater.exe" "$ROW/tampered.exe"
    ! osslsigncode verify -CAfile "$pki/publisher.pem" -in "$ROW/tampered.exe" >/dev/null 2>&1 ||
        fail "a changed program still verifies"
    rm -r "$pki"

    serve
    write_answer false
    write_settings "serviceUrl=http://127.0.0.1:$PORT" "version=1.1.0.001"
    UPDATER=$ROW/inst/tarnwick-updater.exe
    start_updater
    follow_copy
    box_id=$(wait_window "$BOX_TITLE")
    press "$box_id" Return
    expect_exit 0
    expect_eq "checks by the signed program" "$(requests_for "/clientversion?versionNumber=1.1.0.001")" 1
}

# set_system_proxy HOST:PORT: the proxy as Windows' Internet Options store it for the user
# (WinHTTP, which Qt asks, reads the binary DefaultConnectionSettings).
set_system_proxy() {
    local settings='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings' blob
    blob=$(python3 -c 'import struct, sys
proxy = sys.argv[1].encode()
# version 0x46, a change counter, flags: direct and proxy; then proxy, bypass list, PAC address
print((struct.pack("<IIII", 0x46, 1, 3, len(proxy)) + proxy + struct.pack("<II", 0, 0) + bytes(32)).hex())' "$1")
    wine_reg add "$settings\Connections" /v DefaultConnectionSettings /t REG_BINARY /d "$blob" /f &&
        wine_reg add "$settings" /v ProxyEnable /t REG_DWORD /d 1 /f &&
        wine_reg add "$settings" /v ProxyServer /t REG_SZ /d "$1" /f || fail "cannot set the system proxy"
}

clear_system_proxy() {
    local settings='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
    wine_reg delete "$settings\Connections" /v DefaultConnectionSettings /f || true
    wine_reg delete "$settings" /v ProxyServer /f || true
    wine_reg add "$settings" /v ProxyEnable /t REG_DWORD /d 0 /f || true
}

# --- the system proxy: the service's host name does not resolve; only the proxy that
# the user's Windows settings name reaches it, for the check and the download.
case_proxy() {
    trap 'stop_row; clear_system_proxy' EXIT
    local host=updates.tarnwick.invalid box
    win_row proxy
    make_files "$ROW/inst" "${OLD[@]}"
    make_files "$ROW/expected" "${OLD[@]}" "${PACKAGE[@]}"
    make_zip "$ROW/srv/update_2.0.zip" "${PACKAGE[@]}"
    write_answer true "http://$host/update_2.0.zip"
    serve_with "the proxy" --folder "$ROW/srv" --proxy-for "$host"
    set_system_proxy "127.0.0.1:$PORT"
    write_settings "serviceUrl=http://$host" "version=1.1.0.001"
    start_updater
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    finish_with_button
    expect_eq "checks through the proxy" \
        "$(grep -c "\"GET http://$host/clientversion?versionNumber=1.1.0.001 HTTP" "$ROW/server.log" || true)" 1
    expect_eq "downloads through the proxy" "$(grep -c "\"GET http://$host/update_2.0.zip HTTP" "$ROW/server.log" || true)" 1
}

# --- high DPI: with Wine's LogPixels at 192 (200%) the window takes 900x240 pixels.
case_dpi() {
    trap 'stop_row; wine_reg delete "HKCU\Control Panel\Desktop" /v LogPixels /f' EXIT
    local win geometry
    win_row dpi
    make_files "$ROW/inst" "${OLD[@]}"
    serve_slowly
    write_settings "serviceUrl=http://127.0.0.1:$PORT"
    wine_reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 192 /f
    start_updater
    win=$(wait_window "$WINDOW_TITLE")
    wait_until "the window to be mapped" eval 'xwininfo -id "$win" | grep -q "Map State: IsViewable"'
    geometry=$(xwininfo -id "$win" | awk '/Width:/ {w=$NF} /Height:/ {h=$NF} END {print w "x" h}')
    echo "   window at LogPixels 192: $geometry"
    expect_eq "window size at 200%" "$geometry" 900x240
}

# aside_files: what an update of the updater itself moved aside in the installation.
aside_files() {
    find "$ROW/inst" -maxdepth 2 -name '.twk-??????' | wc -l
}

# self_package: readme.txt and the updater's own tarnwick-updater.exe, a DLL and a plugin that a
# running updater has loaded, each new ($ROW/new), in the package of 2.0.
SELF_OWN=(tarnwick-updater.exe Qt5Core.dll platforms/qwindows.dll)
self_package() {
    local name
    # The program installed with the browser as deployed: its catalogue stays in translations\,
    # so its texts are English.
    cp -a "$DEPLOY/." "$ROW/inst/"
    make_files "$ROW/inst" readme.txt="read me 1.1"
    make_files "$ROW/new" readme.txt="read me 2.0"
    for name in "${SELF_OWN[@]}"; do
        mkdir -p "$(dirname "$ROW/new/$name")"
        # Bytes after the image: the same program, in a file of other content.
        { cat "$DEPLOY/$name"; printf 'version 2.0'; } >"$ROW/new/$name"
    done
    python3 -c 'import os, sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as package:
    for name in sys.argv[3:]:
        package.write(os.path.join(sys.argv[1], name), name)' "$ROW/new" "$ROW/srv/update_2.0.zip" \
        readme.txt "${SELF_OWN[@]}"
    serve
    write_answer true "http://127.0.0.1:$PORT/update_2.0.zip"
    write_settings "serviceUrl=http://127.0.0.1:$PORT" "version=1.1.0.001"
    UPDATER=$ROW/inst/tarnwick-updater.exe
    mkdir -p "$DOWNLOADS" # the log goes only into a download folder that exists
}

own_files_new() { # of the self cases
    local name
    for name in readme.txt "${SELF_OWN[@]}"; do
        cmp -s "$ROW/inst/$name" "$ROW/new/$name" || return 1
    done
}

# --- the updater updates itself: the package holds tarnwick-updater.exe, a DLL and a plugin
# that the running updater has loaded, which Windows will not let be replaced. Deployed in the
# installation, the updater runs from a copy of its files, so each is replaced in one rename and
# nothing is moved aside; the next run removes that copy. Started with an elevated run's
# arguments, its copy is given them too.
case_self() {
    trap 'stop_copies; stop_row' EXIT
    local box first expected_copy
    win_row self
    self_package
    start_updater
    follow_copy
    expected_copy='^Z:.*\\inst\\\.tarnwick\\run-[0-9a-f]{16}\\tarnwick-updater\.exe --after [0-9]+\.[0-9]+$' 
    [[ $COPY_COMMAND =~ $expected_copy ]] || fail "the copy's command line: $COPY_COMMAND"
    expect_eq "the copy's working folder" "$(readlink "/proc/$UPDATER_PID/cwd")" "$ROW/inst"
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    wait_until "the updater's own files to be new" own_files_new
    _find_window "$BLOCKED_TITLE" >/dev/null && fail "the box came for the updater's own files"
    finish_with_button
    expect_eq "files moved aside" "$(aside_files)" 0
    first=$(copy_folders)
    expect_eq "copies left" "$(echo "$first" | wc -w)" 1
    tr -d '\r' <"$DOWNLOADS/update.log" >"$ROW/update.log"
    grep -F "handing over to a copy: $(winpath "$ROW/inst")\\.tarnwick\\$first\\tarnwick-updater.exe --after " "$ROW/update.log" |
        grep -qE ' --after [0-9]+\.[0-9]+ \([0-9]+ files, [0-9]+ KiB, made in [0-9]+ ms\)$' ||
        fail "the log does not tell of the copy: $(cat "$ROW/update.log")"
    grep -qxF "running from a copy: $(winpath "$ROW/inst")\\.tarnwick\\$first" <(sed 's/^[^ ]* //' "$ROW/update.log") ||
        fail "the copy does not say it is one: $(cat "$ROW/update.log")"
    grep -q ' end: Updated$' "$ROW/update.log" || fail "the copy did not end Updated: $(tail -3 "$ROW/update.log")"
    # The first run ended before the copy wrote a line.
    expect_eq "the first run's end, before the copy's start" \
        "$(grep -E ' (start|end): ' "$ROW/update.log" | sed -n 2p | sed 's/^.* end: /end: /')" "end: HandedOver"

    # The next run is the new program, started as an elevated run is: its copy has those
    # arguments, finds no update and removes the first run's copy.
    write_answer false
    start_updater --elevated --service-url "http://127.0.0.1:$PORT" --installed-version 1.1.0.001
    follow_copy
    expected_copy='run-[0-9a-f]{16}\\tarnwick-updater\.exe --elevated --service-url http://127\.0\.0\.1:'"$PORT"' --installed-version 1\.1\.0\.001 --after [0-9]+\.[0-9]+$' 
    [[ $COPY_COMMAND =~ $expected_copy ]] || fail "the elevated run's copy's command line: $COPY_COMMAND"
    box=$(wait_window "$BOX_TITLE")
    wait_until "the first run's copy to be removed" eval '! [ -e "$ROW/inst/.tarnwick/$first" ]'
    press "$box" Return
    expect_exit 0
    expect_eq "copies left" "$(copy_folders | wc -l)" 1
    own_files_new || fail "the second run changed the updater's files"
    tr -d '\r' <"$DOWNLOADS/update.log" | grep -q "started again with an administrator's rights: service http://127.0.0.1:$PORT, version 1.1.0.001" ||
        fail "the copy did not read the elevated arguments: $(tail -5 "$DOWNLOADS/update.log")"
}

# --- the copy cannot be made (.tarnwick refuses new folders, as a full disk would): the run goes
# on in place and says why; its own running files are moved aside, the new ones put in place,
# and the next run removes what was moved aside.
case_self_fallback() {
    trap 'chattr -i "$ROW/inst/.tarnwick" 2>/dev/null; stop_row' EXIT
    local box
    win_row self-fallback
    self_package
    mkdir -p "$ROW/inst/.tarnwick"
    chattr +i "$ROW/inst/.tarnwick" || fail "chattr +i"
    start_updater
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    wait_until "the updater's own files to be new" own_files_new
    _find_window "$BLOCKED_TITLE" >/dev/null && fail "the box came for the updater's own files"
    finish_with_button
    expect_eq "files moved aside" "$(aside_files)" "${#SELF_OWN[@]}"
    tr -d '\r' <"$DOWNLOADS/update.log" | grep -q 'not running from a copy, going on in place: ' ||
        fail "the log does not tell why there is no copy: $(cat "$DOWNLOADS/update.log")"

    # The next run is the new program; it finds no update and removes the old files.
    write_answer false
    start_updater
    box=$(wait_window "$BOX_TITLE")
    wait_until "the moved-aside files to be removed" eval '[ "$(aside_files)" -eq 0 ]'
    press "$box" Return
    expect_exit 0
    own_files_new || fail "the second run changed the updater's files"
    chattr -i "$ROW/inst/.tarnwick"
    expect_eq "copies made" "$(copy_folders | wc -l)" 0
}

# deploy_files: every file of the deploy folder, relative.
deploy_files() {
    (cd "$DEPLOY" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
}

# update_and_kill ROUND: the old release afresh, the update to 2.0 accepted, and the run
# killed at random: odd rounds from the journal's first line (while staging), even ones from
# the commit's (counted in the caller's inside when the journal was there).
update_and_kill() {
    local round=$1 box
    rm -rf "$ROW/inst" && mkdir -p "$ROW/inst"
    cp -a "$ROW/expect-old/." "$ROW/inst/"
    rm -f "$DOWNLOADS/update.log"
    write_answer true "http://127.0.0.1:$PORT/update_2.0.zip"
    start_updater
    follow_copy
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    if [ $((round % 2)) -eq 1 ]; then
        MAX_DELAY=150 kill_when journal_begun
    else
        MAX_DELAY=40 kill_when commit_begun
    fi
    inside=$((inside + KILLED_WITH_JOURNAL))
}

# recover_and_judge ROUND: after a kill, the next run recovers and the service says there is
# nothing newer; the installation must then be wholly the old or the new release (counted in
# the caller's old and new).
recover_and_judge() {
    local round=$1 box ended
    write_answer false
    start_updater
    follow_copy
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    expect_exit 0
    drop_copies
    if same_tree "$ROW/inst" "$ROW/expect-old"; then
        ended=old
        old=$((old + 1))
    elif same_tree "$ROW/inst" "$ROW/expect-new"; then
        ended=new
        new=$((new + 1))
    else
        fail "round $round, killed ${DELAY} ms in: neither old nor new:
$(diff <(snapshot "$ROW/expect-old") <(snapshot "$ROW/inst") | head -8)"
    fi
    echo "   round $round, killed ${DELAY} ms in$([ "$KILLED_WITH_JOURNAL" = 1 ] && echo ', the journal there'): $ended"
}

# --- the self-update killed at random while it stages or commits: 600 files and the whole
# deploy folder new (each program file with bytes after its image). Afterwards the program and
# every DLL of it are there, it starts, and its recovery leaves wholly the old or the new release.
case_self_kills() {
    trap 'stop_copies; stop_row' EXIT
    local round old=0 new=0 inside=0 name
    win_row self-kills
    release_trees self
    serve
    write_settings "serviceUrl=http://127.0.0.1:$PORT" "version=1.1.0.001"
    UPDATER=$ROW/inst/tarnwick-updater.exe
    for round in 1 2 3 4 5 6 7 8 9 10; do
        update_and_kill "$round"
        while read -r name; do
            [ -f "$ROW/inst/$name" ] || fail "round $round, killed ${DELAY} ms in: no $name"
        done < <(deploy_files)
        # The program starts, recovers and asks the service.
        recover_and_judge "$round"
    done
    echo "   $old ended old, $new new; $inside kills came with the journal there"
    [ "$inside" -gt 0 ] || fail "no kill came inside the update"
}

# release_trees [self]: $ROW/old and $ROW/new, 600 files of 1.1 and of 2.0, half in plugins\, and
# the package of 2.0; $ROW/expect-old and $ROW/expect-new as the installation holds them with the
# updater deployed in it. With "self" the package also holds each file of the deploy folder but
# the catalogue, new: the same image with bytes after it.
release_trees() {
    python3 - "$ROW" "$DEPLOY" "${1:-}" <<'EOF2'
import os, sys, zipfile
row, deploy, own = sys.argv[1], sys.argv[2], sys.argv[3] == "self"
names = ["f%03d.txt" % i for i in range(300)] + ["plugins/p%03d.dll" % i for i in range(300)]
for release, tag in (("old", "1.1"), ("new", "2.0")):
    for name in names:
        path = os.path.join(row, release, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("%s %s\n" % (tag, name) * 40)
if own:
    for top, _, files in os.walk(deploy):
        for file in files:
            name = os.path.relpath(os.path.join(top, file), deploy).replace(os.sep, "/")
            if name.startswith("translations/"):
                continue
            path = os.path.join(row, "new", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(os.path.join(deploy, name), "rb") as f, open(path, "wb") as out:
                out.write(f.read() + b"version 2.0")
            names.append(name)
with zipfile.ZipFile(os.path.join(row, "srv", "update_2.0.zip"), "w", zipfile.ZIP_DEFLATED) as package:
    for name in names:
        package.write(os.path.join(row, "new", name), name)
EOF2
    local release
    for release in old new; do
        mkdir -p "$ROW/expect-$release"
        cp -a "$DEPLOY/." "$ROW/expect-$release/"
        cp -a "$ROW/$release/." "$ROW/expect-$release/"
    done
}

# kill_when CONDITION...: polls the condition closely (a commit of 600 files takes a fraction of
# a second), then kills the updater a random 0-MAX_DELAY ms later; KILLED_WITH_JOURNAL says
# whether the journal was still there, that is, whether the kill came inside the update.
kill_when() {
    local end=$((SECONDS + DEADLINE))
    until "$@"; do
        [ $SECONDS -lt $end ] || fail "timed out after ${DEADLINE}s waiting for $*"
        sleep 0.002
    done
    DELAY=$((RANDOM % (MAX_DELAY + 1)))
    sleep "$(printf '%d.%03d' $((DELAY / 1000)) $((DELAY % 1000)))"
    KILLED_WITH_JOURNAL=0
    [ -e "$ROW/inst/.twk-journal" ] && KILLED_WITH_JOURNAL=1
    kill -9 "$UPDATER_PID" 2>/dev/null || true
    wait "$UPDATER_PID" 2>/dev/null || true
    wait_until "the killed updater to be gone" eval '! alive "$UPDATER_PID"'
    _forget_pid "$UPDATER_PID"
}

# run_ended: the run has ended; the first run's hand-over to its copy is no end of it.
run_ended() {
    grep -s 'end: ' "$DOWNLOADS/update.log" | grep -qv ' end: HandedOver'
}

# Cheap to poll: the journal is there, or the run has already ended.
journal_begun() {
    [ -e "$ROW/inst/.twk-journal" ] || run_ended
}

commit_begun() { # the journal names every move
    grep -qs '^end' "$ROW/inst/.twk-journal" || run_ended
}

# --- as deployed, the updater inside the installation: killed at random while it stages or
# commits 600 files. The next run recovers before anything else touches the installation:
# each round ends wholly old or wholly new, with nothing of the run left.
case_commit_kills() {
    trap 'stop_copies; stop_row' EXIT
    local round old=0 new=0 inside=0
    win_row commit-kills
    release_trees
    serve
    write_settings "serviceUrl=http://127.0.0.1:$PORT" "version=1.1.0.001"
    UPDATER=$ROW/inst/tarnwick-updater.exe
    for round in 1 2 3 4 5 6 7 8 9 10; do
        update_and_kill "$round"
        # The next run: recovery, then the service says there is nothing newer.
        recover_and_judge "$round"
    done
    echo "   $old ended old, $new new; $inside kills came with the journal there"
    # Otherwise the rounds proved little.
    [ "$inside" -gt 0 ] || fail "no kill came inside the update"
}

# --- killed right after browser.exe moved in, and the new browser.exe then started: the next
# run cannot put its old copy back, so it keeps the journal and every old copy, asks nothing
# and starts no update; once the browser has ended, the run after puts every old file back.
case_held_recovery() {
    trap stop_row EXIT
    local win
    win_row held-recovery
    make_files "$ROW/inst" readme.txt="read me 1.1" .twk-AAAAAA="browser 1.1" .twk-CCCCCC="read me 2.0"
    printf 'tarnwick-journal 2 0123456789abcdef\nstage .\nfile browser.exe .twk-DDDDDD .twk-AAAAAA -\nfile readme.txt .twk-CCCCCC - -\nend\n' \
        >"$ROW/inst/.twk-journal"
    start_browser
    cp -a "$ROW/inst" "$ROW/before"
    offer_update "${PACKAGE[@]}"
    mkdir -p "$DOWNLOADS"
    start_updater
    win=$(wait_window "$WINDOW_TITLE")
    wait_until "the run to end" grep -q 'end: ' "$DOWNLOADS/update.log"
    _find_window "$BOX_TITLE" >/dev/null && fail "an update was offered over a journal not undone"
    tr -d '\r' <"$DOWNLOADS/update.log" | grep -q 'recovery: run 0123456789abcdef not undone, kept for the next run' ||
        fail "the log does not tell of the recovery: $(tail -3 "$DOWNLOADS/update.log")"
    tr -d '\r' <"$DOWNLOADS/update.log" | grep -q 'end: Failed: InUse' ||
        fail "the run did not end on the held file: $(tail -3 "$DOWNLOADS/update.log")"
    expect_eq "requests to the service" "$(grep -c '"GET ' "$ROW/server.log" || true)" 0
    expect_same_tree "the installation while browser.exe runs" "$ROW/inst" "$ROW/before"
    press "$win" Return
    expect_exit 0
    stop_browser
    write_answer false
    start_updater
    win=$(wait_window "$BOX_TITLE")
    press "$win" Return
    expect_exit 0
    make_files "$ROW/expected" readme.txt="read me 1.1" browser.exe="browser 1.1"
    expect_same_tree "the installation after the browser ended" "$ROW/inst" "$ROW/expected"
}

# A release before and after as the delta cases install them: pdfview.dll large and patched,
# readme.txt whole, zh-CN.pak new, old.txt dropped, en-US.pak the same in both.
delta_releases() {
    python3 -c 'import random, sys
random.seed(7)
old = bytes(random.getrandbits(8) for _ in range(300000))
open(sys.argv[1], "wb").write(old)
open(sys.argv[2], "wb").write(old[:100000] + b"version 2.0 code" + old[100000:250000] + old[260000:])' \
        "$ROW/pdf-1.1" "$ROW/pdf-2.0"
    make_files "$ROW/from" readme.txt="read me 1.1" locales/en-US.pak="en 1.1" old.txt="only in 1.1"
    make_files "$ROW/to" readme.txt="read me 2.0" locales/en-US.pak="en 1.1" locales/zh-CN.pak="zh 2.0"
    mkdir -p "$ROW/from/plugins" "$ROW/to/plugins"
    cp "$ROW/pdf-1.1" "$ROW/from/plugins/pdfview.dll"
    cp "$ROW/pdf-2.0" "$ROW/to/plugins/pdfview.dll"
    python3 "$HERE/delta.py" make "$ROW/from" "$ROW/to" 1.1.0.001 2.0.0.001 \
        "$ROW/srv/tarnwick-2.0.0.001.zip" "$ROW/srv/tarnwick-2.0.0.001-from-1.1.0.001.zip" || fail "delta.py make"
    cp -a "$ROW/from/." "$ROW/inst/"
    python3 "$HERE/delta.py" list "$ROW/inst" && cp -a "$ROW/to/." "$ROW/expected/" &&
        python3 "$HERE/delta.py" list "$ROW/expected" || fail "delta.py list"
    serve
    printf '<update><result>true</result><version>2.0.0.001</version><download>%s</download><delta><from>1.1.0.001</from><download>%s</download></delta></update>\n' \
        "http://127.0.0.1:$PORT/tarnwick-2.0.0.001.zip" "http://127.0.0.1:$PORT/tarnwick-2.0.0.001-from-1.1.0.001.zip" \
        >"$ROW/srv/clientversion"
    write_settings "serviceUrl=http://127.0.0.1:$PORT" "version=1.1.0.001"
}

# --- a delta from the installed version: only it is downloaded, and the installation is
# then the new release file for file, the dropped file gone. With an installed file changed
# by hand, the delta does not fit and the whole package follows, with no second question.
case_delta() {
    trap stop_row EXIT
    win_row delta
    mkdir -p "$ROW/expected"
    delta_releases
    expect_eq "a patch in the delta" "$(python3 -c 'import sys, zipfile
print(sum(n.startswith(".tarnwick/patch/") for n in zipfile.ZipFile(sys.argv[1]).namelist()))' \
        "$ROW/srv/tarnwick-2.0.0.001-from-1.1.0.001.zip")" 1
    start_updater
    box_id=$(wait_window "$BOX_TITLE")
    press "$box_id" Return
    wait_until "the installation to be the new release" same_tree "$ROW/inst" "$ROW/expected"
    finish_with_button
    expect_same_tree "the updated installation" "$ROW/inst" "$ROW/expected"
    expect_eq "delta downloads" "$(requests_for /tarnwick-2.0.0.001-from-1.1.0.001.zip)" 1
    expect_eq "whole package downloads" "$(requests_for /tarnwick-2.0.0.001.zip)" 0
}

case_delta_fallback() {
    trap stop_row EXIT
    win_row delta_fallback
    mkdir -p "$ROW/expected"
    delta_releases
    printf 'changed by hand' >"$ROW/inst/plugins/pdfview.dll"
    start_updater
    box_id=$(wait_window "$BOX_TITLE")
    press "$box_id" Return
    wait_until "the installation to be the new release" same_tree "$ROW/inst" "$ROW/expected"
    _find_window "$BOX_TITLE" >/dev/null && fail "a second box came for the whole package"
    finish_with_button
    expect_same_tree "the updated installation" "$ROW/inst" "$ROW/expected"
    expect_eq "delta downloads" "$(requests_for /tarnwick-2.0.0.001-from-1.1.0.001.zip)" 1
    expect_eq "whole package downloads" "$(requests_for /tarnwick-2.0.0.001.zip)" 1
}

# The package of case_brief_hold: the held file last, so that its staged file is the last one made.
BRIEF=(TarnwickBrowser.exe="browser 2.0" locales/zh-CN.pak="zh 2.0" readme.txt="read me 2.0"
    extras/ extras/tool.txt="tool 2.0" plugins/pdfview.dll="pdf 2.0")

# --- plugins\pdfview.dll held without any sharing for a moment, as a virus scanner does:
# the updater waits it out and finishes, with no box. The hold is taken before Update is
# pressed and let go 300 ms after the file's staged copy appears; that copy is the last one
# staged, right before the in-use check, so the check meets the hold (well within 300 ms),
# while the hold ends well within the updater's 2 s of waiting.
case_brief_hold() {
    trap stop_row EXIT
    local end code
    win_row brief-hold
    make_files "$ROW/inst" "${OLD[@]}"
    make_files "$ROW/expected" "${OLD[@]}" "${BRIEF[@]}"
    offer_update "${BRIEF[@]}"
    start_updater
    box_id=$(wait_window "$BOX_TITLE")
    (cd "$ROW/inst" && exec "$WINE" "$HELPERS/holdfile.exe" 'plugins\pdfview.dll' no-share \
        "$(winpath "$ROW/hold.ready")" "$(winpath "$ROW/hold.stop")" --release-after 300) >"$ROW/hold.log" 2>&1 &
    HOLDER_PID=$!
    _row_pids+=("$HOLDER_PID")
    wait_until "plugins\\pdfview.dll to be held" test -e "$ROW/hold.ready"
    press "$box_id" Return
    end=$((SECONDS + DEADLINE))
    until same_tree "$ROW/inst" "$ROW/expected"; do
        _find_window "$BLOCKED_TITLE" >/dev/null && fail "the box came for a file held for 300 ms"
        [ $SECONDS -lt $end ] || fail "the installation did not hold the package within ${DEADLINE}s"
        sleep 0.1
    done
    _find_window "$BLOCKED_TITLE" >/dev/null && fail "the box came for a file held for 300 ms"
    finish_with_button
    # The holder let go by itself, after it saw the staged file: the hold did overlap.
    code=0
    wait "$HOLDER_PID" || code=$?
    expect_eq "the holder's exit code" "$code" 0
    tr -d '\r' <"$DOWNLOADS/update.log" | grep -q ' end: Updated$' ||
        fail "the log tells no update: $(tail -3 "$DOWNLOADS/update.log")"
    ! grep -q ' blocked: ' "$DOWNLOADS/update.log" || fail "the log tells of a blocked update"
    expect_eq "temporary files left" "$(find "$ROW/inst" -name '.twk-*' | wc -l)" 0
    expect_same_tree "the updated installation" "$ROW/inst" "$ROW/expected"
}

# system32_listing: every name under Wine's system32 with its size and time.
system32_listing() {
    (cd "$WINEPREFIX/drive_c/windows/system32" && find . -printf '%p %s %T@\n' | LC_ALL=C sort)
}

# --- started with C:\windows\system32 as its working folder, as Task Scheduler starts a
# task: the window tells it is a system folder, no box is offered, the service is never
# asked and nothing is written there.
case_system32() {
    trap stop_row EXIT
    local system32=$WINEPREFIX/drive_c/windows/system32 win name
    win_row system32
    offer_update "${PACKAGE[@]}"
    # The log goes only into a download folder that exists.
    mkdir -p "$DOWNLOADS"
    system32_listing >"$ROW/system32.before"
    (cd "$system32" && exec "$WINE" "$DEPLOY/tarnwick-updater.exe" >"$ROW/updater.out" 2>"$ROW/updater.err") &
    UPDATER_PID=$!
    _row_pids+=("$UPDATER_PID")
    win=$(wait_window "$WINDOW_TITLE")
    local end=$((SECONDS + DEADLINE))
    until grep -q 'end: ' "$DOWNLOADS/update.log" 2>/dev/null; do
        _find_window "$BOX_TITLE" >/dev/null && fail "an update was offered in system32"
        [ $SECONDS -lt $end ] || fail "the run did not end within ${DEADLINE}s"
        sleep 0.1
    done
    # MainWindow::failureText of this refusal (FolderRefusal::SystemFolder, code 0):
    # "Update Error: C:\windows\system32 is a system folder, not the browser's installation."
    expect_eq "the run's end" "$(grep 'end: ' "$DOWNLOADS/update.log" | sed 's/^.*end: //' | tr -d '\r')" \
        'Failed: FolderRefused reason=SystemFolder path=C:\windows\system32'
    expect_running "the window must stay open to show the refusal"
    _find_window "$BOX_TITLE" >/dev/null && fail "an update was offered in system32"
    expect_eq "requests to the service" "$(grep -c '"GET ' "$ROW/server.log" || true)" 0
    press "$win" Return
    expect_exit 0
    system32_listing >"$ROW/system32.after"
    diff "$ROW/system32.before" "$ROW/system32.after" >"$ROW/system32.diff" ||
        fail "system32 changed: $(head -5 "$ROW/system32.diff")"
    for name in readme.txt TarnwickBrowser.exe plugins extras locales; do
        [ ! -e "$system32/$name" ] || fail "$name appeared in system32"
    done
}

# --- the target: a build for windows-x64/round/stable (the round's TARNWICK_UPDATE_TARGET)
# that trusts the test publisher's key takes a release signed for that target; one signed
# for another target, or for none, is refused before the offer, and the package is never asked for.
ROUND_TARGET=windows-x64/round/stable
target_row() { # NAME SIGNED_TARGET ("": none)
    local comment size
    win_row "target-$1"
    make_files "$ROW/inst" "${OLD[@]}"
    make_zip "$ROW/srv/update_2.0.zip" "${PACKAGE[@]}"
    size=$(stat -c %s "$ROW/srv/update_2.0.zip")
    comment="product=Tarnwick Browser;version=2.0.0.001;file=update_2.0.zip;size=$size${2:+;target=$2}"
    minisign -S -s "$BUILD/tests/publisher/minisign.key" -m "$ROW/srv/update_2.0.zip" -t "$comment" >"$ROW/minisign.log" 2>&1 ||
        fail "minisign: $(cat "$ROW/minisign.log")"
    serve
    printf '<update><result>true</result><version>2.0.0.001</version><download>%s</download><signature>%s</signature></update>\n' \
        "http://127.0.0.1:$PORT/update_2.0.zip" "$(cat "$ROW/srv/update_2.0.zip.minisig")" >"$ROW/srv/clientversion"
    write_settings "serviceUrl=http://127.0.0.1:$PORT" "version=1.1.0.001"
    # The signed build beside the deployed program's DLLs, under its name: the same settings key.
    mkdir -p "$ROW/app"
    cp -a "$DEPLOY/." "$ROW/app/"
    cp "$BUILD/tests/tarnwick-updater-signed.exe" "$ROW/app/tarnwick-updater.exe"
    UPDATER=$ROW/app/tarnwick-updater.exe
    mkdir -p "$DOWNLOADS"
}

case_target() {
    trap stop_row EXIT
    local win row
    [ -e "$BUILD/tests/tarnwick-updater-signed.exe" ] || fail "no signed build (minisign missing at configure?)"
    target_row same "$ROUND_TARGET"
    make_files "$ROW/expected" "${OLD[@]}" "${PACKAGE[@]}"
    start_updater
    box_id=$(wait_window "$BOX_TITLE")
    press "$box_id" Return
    wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    finish_with_button
    expect_eq "downloads" "$(requests_for /update_2.0.zip)" 1

    for row in "other windows-x64/zh_CN/stable" "none "; do
        target_row ${row% *} "${row#* }"
        make_files "$ROW/expected" "${OLD[@]}"
        start_updater
        win=$(wait_window "$WINDOW_TITLE")
        wait_until "the run to end" grep -q 'end: ' "$DOWNLOADS/update.log"
        grep 'end: ' "$DOWNLOADS/update.log" | grep -q "Failed: OtherTarget" ||
            fail "${row% *}: not refused for its target: $(grep 'end: ' "$DOWNLOADS/update.log")"
        _find_window "$BOX_TITLE" >/dev/null && fail "${row% *}: an update was offered"
        expect_eq "${row% *}: downloads" "$(requests_for /update_2.0.zip)" 0
        press "$win" Return
        expect_exit 0
        expect_same_tree "${row% *}: the installation" "$ROW/inst" "$ROW/expected"
    done
}

# --- browser.exe runs and is read-only (a package may mark its files so): the box all the
# same, nothing replaced, the file still read-only; Retry once it ended finishes the update.
case_readonly_running() {
    trap stop_row EXIT
    local warning
    win_row readonly-running
    make_files "$ROW/inst" "${OLD[@]}"
    start_browser
    (cd "$ROW/inst" && "$WINE" cmd /c attrib +r browser.exe) >>"$ROW/attrib.log" 2>&1 || fail "attrib +r"
    # Wine keeps the attribute as the file's missing write permission.
    [[ $(stat -c %A "$ROW/inst/browser.exe") != *w* ]] || fail "attrib +r left browser.exe writable"
    cp -a "$ROW/inst" "$ROW/before"
    make_files "$ROW/expected" "${OLD[@]}" "${RUNNING[@]}"
    offer_update "${RUNNING[@]}"
    start_updater
    box_id=$(wait_window "$BOX_TITLE")
    press "$box_id" Return
    warning=$(wait_window "$BLOCKED_TITLE")
    expect_same_tree "the installation before the box" "$ROW/inst" "$ROW/before"
    cmp -s "$ROW/inst/browser.exe" "$HELPERS/browser.exe" || fail "the running browser.exe was changed"
    [[ $(stat -c %A "$ROW/inst/browser.exe") != *w* ]] || fail "browser.exe is no longer read-only"
    stop_browser
    press "$warning" Return
    wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    finish_with_button
    expect_same_tree "the updated installation" "$ROW/inst" "$ROW/expected"
}

# refused_folder_row NAME FOLDER [REASON]: the updater started in FOLDER (a path in the prefix's drive
# C:) ends with the folder refused (REASON: the FolderRefusal, SystemFolder unless told): no box,
# the service never asked, nothing written there.
refused_folder_row() {
    local name=$1 folder=$2 reason=${3:-SystemFolder} win windows_path listing
    win_row "$name"
    offer_update "${PACKAGE[@]}"
    mkdir -p "$DOWNLOADS" "$WINEPREFIX/drive_c/$folder"
    listing=$(cd "$WINEPREFIX/drive_c/$folder" && find . -maxdepth 1 | LC_ALL=C sort)
    (cd "$WINEPREFIX/drive_c/$folder" && exec "$WINE" "$DEPLOY/tarnwick-updater.exe" >"$ROW/updater.out" 2>"$ROW/updater.err") &
    UPDATER_PID=$!
    _row_pids+=("$UPDATER_PID")
    win=$(wait_window "$WINDOW_TITLE")
    wait_until "the run to end" grep -q 'end: ' "$DOWNLOADS/update.log"
    windows_path="C:\\${folder//\//\\}"
    expect_eq "$name: the run's end" "$(grep 'end: ' "$DOWNLOADS/update.log" | sed 's/^.*end: //' | tr -d '\r')" \
        "Failed: FolderRefused reason=$reason path=$windows_path"
    _find_window "$BOX_TITLE" >/dev/null && fail "an update was offered in $windows_path"
    expect_eq "$name: requests to the service" "$(grep -c '"GET ' "$ROW/server.log" || true)" 0
    press "$win" Return
    expect_exit 0
    expect_eq "$name: what is in the folder" "$(cd "$WINEPREFIX/drive_c/$folder" && find . -maxdepth 1 | LC_ALL=C sort)" "$listing"
}

# --- the folders of every user are no installation: Program Files, Program Files (x86),
# ProgramData, Users and a profile of its own.
case_shared_folders() {
    trap stop_row EXIT
    refused_folder_row program-files "Program Files"
    refused_folder_row program-files-x86 "Program Files (x86)"
    refused_folder_row programdata ProgramData
    refused_folder_row users users
    refused_folder_row public-profile users/Public HomeFolder
}

# machine_version VIEW: HKLM's version in VIEW (64 or 32), empty when there is none.
machine_version() {
    "$WINE" reg query "$MACHINE_KEY" /v version "/reg:$1" 2>/dev/null | tr -d '\r' | awk '$1 == "version" {print $3}'
}

user_version() {
    "$WINE" reg query "$SETTINGS_KEY" /v version 2>/dev/null | tr -d '\r' | awk '$1 == "version" {print $3}'
}

# record_row NAME: an update to 2.0.0.001 with the settings the row has written.
record_row() {
    make_files "$ROW/inst" "${OLD[@]}"
    make_files "$ROW/expected" "${OLD[@]}" "${PACKAGE[@]}"
    make_zip "$ROW/srv/update_2.0.zip" "${PACKAGE[@]}"
    serve
    printf '<update><result>true</result><version>2.0.0.001</version><download>%s</download></update>\n' \
        "http://127.0.0.1:$PORT/update_2.0.zip" >"$ROW/srv/clientversion"
    reg_value "$MACHINE_KEY" "$1" serviceUrl REG_SZ "http://127.0.0.1:$PORT"
    start_updater
    box_id=$(wait_window "$BOX_TITLE")
    press "$box_id" Return
    wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    finish_with_button
}

# --- the installed version goes where every user reads it: into HKLM's view that holds it
# (Wine lets every program write HKLM, as an administrator may), never a user's value over
# it; a user's value that hid the machine's goes. Without a machine's key, the user's.
case_registry_record() {
    trap stop_row EXIT
    win_row record-machine
    reg_value "$MACHINE_KEY" 64 version REG_SZ 1.1.0.001
    record_row 64
    expect_eq "HKLM's version" "$(machine_version 64)" 2.0.0.001
    expect_eq "HKCU's version" "$(user_version)" ""

    win_row record-both
    reg_value "$MACHINE_KEY" 32 version REG_SZ 1.1.0.001
    write_settings version=1.1.0.001
    record_row 32
    expect_eq "HKLM's 32-bit version" "$(machine_version 32)" 2.0.0.001
    expect_eq "HKCU's version" "$(user_version)" ""

    win_row record-machine-key
    record_row 64
    expect_eq "HKLM's version, in the machine's key" "$(machine_version 64)" 2.0.0.001
    expect_eq "HKCU's version" "$(user_version)" ""

    win_row record-user
    make_files "$ROW/inst" "${OLD[@]}"
    make_files "$ROW/expected" "${OLD[@]}" "${PACKAGE[@]}"
    offer_update "${PACKAGE[@]}"
    printf '<update><result>true</result><version>2.0.0.001</version><download>%s</download></update>\n' \
        "http://127.0.0.1:$PORT/update_2.0.zip" >"$ROW/srv/clientversion"
    start_updater
    box_id=$(wait_window "$BOX_TITLE")
    press "$box_id" Return
    wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    finish_with_button
    expect_eq "HKCU's version" "$(user_version)" 2.0.0.001
    expect_eq "HKLM's version" "$(machine_version 64)" ""
}

# --- the lock of an administrator's run, which this user may not open for writing (immutable
# here, which Wine reports as access denied): held by another process that shares nothing, the
# run says "An update is already running." (it writes no log, asks nothing and starts nothing);
# left on disk, it proves no run: the run cannot take it, and says so.
case_admin_lock() {
    trap 'chattr -i "$ROW/inst/.twk-lock" 2>/dev/null; stop_row' EXIT
    local win
    win_row admin-lock-held
    make_files "$ROW/inst" "${OLD[@]}"
    offer_update "${PACKAGE[@]}"
    mkdir -p "$DOWNLOADS"
    printf '4242\r\ntarnwick-updater\r\nanother\r\n' >"$ROW/inst/.twk-lock"
    chattr +i "$ROW/inst/.twk-lock" || fail "chattr +i"
    (cd "$ROW/inst" && exec "$WINE" "$HELPERS/holdfile.exe" .twk-lock no-share \
        "$(winpath "$ROW/hold.ready")" "$(winpath "$ROW/hold.stop")") >"$ROW/hold.log" 2>&1 &
    HOLDER_PID=$!
    _row_pids+=("$HOLDER_PID")
    wait_until ".twk-lock to be held" test -e "$ROW/hold.ready"
    start_updater
    # The run refuses before its window shows: what it did is done by now.
    win=$(wait_window "$WINDOW_TITLE")
    [ ! -s "$DOWNLOADS/update.log" ] || fail "the run wrote the other run's log: $(cat "$DOWNLOADS/update.log")"
    expect_eq "requests to the server" "$(grep -c '"GET ' "$ROW/server.log" || true)" 0
    ! pgrep -f -- 'tarnwick-updater.exe --elevated' >/dev/null || fail "the run started itself again elevated"
    press "$win" Return
    expect_exit 0
    release_held

    start_updater
    win=$(wait_window "$WINDOW_TITLE")
    wait_until "the run to end" grep -q 'end: ' "$DOWNLOADS/update.log"
    expect_eq "the run's end" "$(grep 'end: ' "$DOWNLOADS/update.log" | sed 's/^.*end: //; s/ path=.*//' | tr -d '\r')" \
        "Failed: LockFailed code=5"
    expect_eq "requests to the server" "$(grep -c '"GET ' "$ROW/server.log" || true)" 0
    press "$win" Return
    expect_exit 0
    chattr -i "$ROW/inst/.twk-lock"
    [ -e "$ROW/inst/.twk-lock" ] || fail "the lock file left on disk was removed"
}

# --- an installation this user cannot write (immutable here, which Wine reports as access denied):
# found before the check. The updater starts itself again with "runas", in the installation,
# with what it read; Wine runs such a request at once, without a prompt, and the run it starts
# cannot write either: it tells so and never starts itself once more. Nothing reaches the
# server, nothing changes.
case_unwritable() {
    trap 'chattr -i "$ROW/inst" 2>/dev/null; stop_row' EXIT
    local arguments relaunched win
    win_row unwritable
    make_files "$ROW/inst" "${OLD[@]}"
    offer_update "${PACKAGE[@]}"
    mkdir -p "$DOWNLOADS" # the log goes only into a download folder that exists
    cp -a "$ROW/inst" "$ROW/before"
    chattr +i "$ROW/inst" || fail "chattr +i"
    start_updater
    expect_exit 0
    # Then this run, which the elevated one waits for: its id and start time.
    arguments="--elevated --service-url http://127.0.0.1:$PORT --installed-version 1.1.0.001"
    wait_until "the updater started again with $arguments" eval 'pgrep -f -- "tarnwick-updater.exe $arguments --after [0-9]+\.[0-9]+\$" >/dev/null'
    relaunched=$(pgrep -f -- "tarnwick-updater.exe $arguments --after [0-9]+\.[0-9]+\$" | head -1)
    _row_pids+=("$relaunched")
    expect_eq "the relaunched updater's working folder" "$(readlink "/proc/$relaunched/cwd")" "$ROW/inst"
    UPDATER_PID=$relaunched
    win=$(wait_window "$WINDOW_TITLE")
    wait_until "the second run to end" eval '[ "$(grep -c "end: " "$DOWNLOADS/update.log")" -ge 2 ]'
    tr -d '\r' <"$DOWNLOADS/update.log" >"$ROW/update.log"
    grep -F "tarnwick-updater.exe $arguments --after " "$ROW/update.log" |
        grep -qF " in $(winpath "$ROW/inst"): InstallationUnwritable code=5 " ||
        fail "no elevation request in the log: $(cat "$ROW/update.log")"
    expect_eq "the first run's end" "$(grep 'end: ' "$ROW/update.log" | head -1 | sed 's/^.*end: //')" Elevated
    grep -qF "started again with an administrator's rights: service http://127.0.0.1:$PORT, version 1.1.0.001" "$ROW/update.log" ||
        fail "the relaunched run did not read its arguments: $(cat "$ROW/update.log")"
    # The relaunched run waited for the first to end: the two never wrote the log at once.
    [ "$(grep -n ' end: Elevated$' "$ROW/update.log" | cut -d: -f1)" -lt \
        "$(grep -n "started again with an administrator's rights" "$ROW/update.log" | cut -d: -f1)" ] ||
        fail "the relaunched run wrote before the first ended: $(cat "$ROW/update.log")"
    # MainWindow::failureText: "Update Error: The installation folder <it> cannot be written: Access denied."
    expect_eq "the second run's end" "$(grep 'end: ' "$ROW/update.log" | tail -1 | sed 's/^.*end: //; s/ text=.*//')" \
        "Failed: InstallationUnwritable code=5 path=$(winpath "$ROW/inst")"
    expect_eq "updaters started" "$(grep -c 'elevating: ' "$ROW/update.log")" 1
    expect_eq "requests to the server" "$(grep -c '"GET ' "$ROW/server.log" || true)" 0
    press "$win" Return
    wait_until "the second updater to end" eval '! alive "$relaunched"'
    chattr -i "$ROW/inst"
    expect_same_tree "the installation" "$ROW/inst" "$ROW/before"
}
