# The deployed program under Wine as a person meets it; sourced by round.sh after lib.sh.
# Each case_NAME runs in a subshell of its own.

WINDOW_TITLE="Update TWK Browser"
BOX_TITLE="Update Browser."
BLOCKED_TITLE="Tarnwick Browser runing."
SETTINGS_KEY='HKCU\Software\Unknown Organization\tarnwick-updater\UpdateInfo'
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

start_updater() {
    (cd "$ROW/inst" && exec "$WINE" "$DEPLOY/tarnwick-updater.exe" "$@" >"$ROW/updater.out" 2>"$ROW/updater.err") &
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

no_temporaries() { # nothing but the expected files: same_tree checks that, this says so plainly
    local extra
    extra=$(find "$ROW/inst" -type f -newer "$ROW/srv/update_2.0.zip" | grep -v -F -f <(
        cd "$ROW/expected" && find . -type f | sed "s|^\.|$ROW/inst|") || true)
    [ -z "$extra" ] || fail "left in the installation: $extra"
}

# --- an update: the offer, Enter, every file new, the package in %USERPROFILE%\tarnwick.
case_update() {
    trap stop_row EXIT
    win_row update
    make_files "$ROW/inst" "${OLD[@]}"
    make_files "$ROW/expected" "${OLD[@]}" "${PACKAGE[@]}"
    offer_update "${PACKAGE[@]}"
    start_updater
    press "$(wait_window "$BOX_TITLE")" Return
    wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    wait_until "the package in %USERPROFILE%\\tarnwick" cmp -s "$DOWNLOADS/update_2.0.zip" "$ROW/srv/update_2.0.zip"
    finish_with_button
    expect_same_tree "the updated installation" "$ROW/inst" "$ROW/expected"
    expect_eq "downloads" "$(requests_for /update_2.0.zip)" 1
}

# The package of the running-browser rows: browser.exe second, between two other entries.
RUNNING=(plugins/pdfview.dll="pdf 2.0" browser.exe="browser 2.0" readme.txt="read me 2.0")

# --- browser.exe runs: the box; Retry while it runs brings it again; Retry after it
# ended finishes the update, every file new and no temporary file left.
case_running() {
    trap stop_row EXIT
    local warning again
    win_row running
    make_files "$ROW/inst" "${OLD[@]}"
    start_browser
    make_files "$ROW/expected" "${OLD[@]}" "${RUNNING[@]}"
    offer_update "${RUNNING[@]}"
    start_updater
    press "$(wait_window "$BOX_TITLE")" Return
    warning=$(wait_window "$BLOCKED_TITLE")
    expect_eq "pdfview.dll before the box" "$(cat "$ROW/inst/plugins/pdfview.dll")" "pdf 2.0"
    cmp -s "$ROW/inst/browser.exe" "$HELPERS/browser.exe" || fail "the running browser.exe was changed"
    press "$warning" Return # Retry while it still runs
    again=$(wait_window "$BLOCKED_TITLE" "$warning")
    stop_browser
    press "$again" Return # Retry after it ended
    wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    finish_with_button
    expect_same_tree "the updated installation" "$ROW/inst" "$ROW/expected"
}

# --- browser.exe runs, Quit: the entries before it are new, it and the rest stay old.
case_quit() {
    trap stop_row EXIT
    win_row quit
    make_files "$ROW/inst" "${OLD[@]}"
    start_browser
    offer_update "${RUNNING[@]}"
    start_updater
    press "$(wait_window "$BOX_TITLE")" Return
    press "$(wait_window "$BLOCKED_TITLE")" Escape
    expect_exit 0
    stop_browser
    cp -a "$ROW/inst" "$ROW/after"
    make_files "$ROW/expected" "${OLD[@]}" plugins/pdfview.dll="pdf 2.0"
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
    press "$(wait_window "$BOX_TITLE")" Return
}

release_held() {
    touch "$ROW/hold.stop"
    wait_until "the holder to end" eval '! alive "$HOLDER_PID"'
}

# --- a file held open by another process. Without FILE_SHARE_DELETE it cannot be
# replaced: the box, and Retry once it is released finishes. With FILE_SHARE_DELETE
# Windows lets it be replaced (the holder keeps reading the old content).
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
        press "$(wait_window "$BLOCKED_TITLE")" Return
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
    press "$(wait_window "$BOX_TITLE")" Return
    expect_exit 0
    expect_eq "checks carrying the registry's version" "$(requests_for "/clientversion?versionNumber=3.2.1.7")" 1
}

# --- the system proxy: the service's host name does not resolve; only the proxy that
# Windows' settings name (here Wine's, from http_proxy) reaches it.
case_proxy() {
    trap stop_row EXIT
    win_row proxy
    make_files "$ROW/inst" "${OLD[@]}"
    make_files "$ROW/expected" "${OLD[@]}" "${PACKAGE[@]}"
    local host=updates.tarnwick.invalid
    make_zip "$ROW/srv/update_2.0.zip" "${PACKAGE[@]}"
    write_answer true "http://$host/update_2.0.zip"
    timeout -k 5 "$LIFETIME" python3 -u "$HERE/proxy.py" "$host" "$ROW/srv" >"$ROW/server.out" 2>"$ROW/server.log" &
    _row_pids+=($!)
    wait_until "the proxy" _port_from "$ROW/server.out"
    PORT=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$ROW/server.out" | head -n 1)
    write_settings "serviceUrl=http://$host" "version=1.1.0.001"
    (export http_proxy=http://127.0.0.1:$PORT; unset no_proxy; start_updater) 
    UPDATER_PID=$(pgrep -n -f "tarnwick-updater.exe" || true)
    press "$(wait_window "$BOX_TITLE")" Return
    wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    finish_with_button
    expect_eq "checks through the proxy" "$(grep -c "\"GET http://$host/clientversion?versionNumber=1.1.0.001 HTTP" "$ROW/server.log")" 1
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
