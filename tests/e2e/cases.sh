#!/bin/bash
# End-to-end cases of the built updater in a real X window: cases.sh CASE UPDATER CATALOGUE.
set -eu -o pipefail

CASE=$1
UPDATER=$(realpath "$2")
CATALOGUE=$(realpath -m "$3")
SIGNING_KEY=${4:-} # the secret key that a signed updater trusts, for the signed case
source "$(dirname "$0")/lib.sh"

WINDOW_TITLE="Update TWK Browser"
BOX_TITLE="Update Browser."
BLOCKED_TITLE="Tarnwick Browser runing."

# The installation as the browser came, and a package that replaces two files,
# adds one beside them and brings a new folder.
OLD=(TarnwickBrowser.exe="browser 1.1" readme.txt="read me 1.1"
    plugins/ plugins/pdfview.dll="pdf 1.1" locales/ locales/en-US.pak="en 1.1")
PACKAGE=(TarnwickBrowser.exe="browser 2.0" plugins/pdfview.dll="pdf 2.0"
    locales/zh-CN.pak="zh 2.0" extras/ extras/tool.txt="tool 2.0")

# A package whose second entry meets a file that cannot be replaced: a folder
# with something inside stands at its path, which stops root too.
BLOCKING=(TarnwickBrowser.exe="browser 2.0" plugins/pdfview.dll="pdf 2.0" readme.txt="read me 2.0")
IN_USE=(TarnwickBrowser.exe="browser 1.1" readme.txt="read me 1.1"
    plugins/pdfview.dll/ plugins/pdfview.dll/held="in use")

# offer_update ENTRY...: a stock server whose answer offers a package of these entries.
offer_update() {
    make_zip "$ROW/srv/update_2.0.zip" "$@"
    serve
    write_answer true "http://127.0.0.1:$PORT/update_2.0.zip"
    write_settings "serviceUrl=http://127.0.0.1:$PORT" "version=1.1.0.001"
}

# keep_before: a copy of the installation as it is now, to compare with later.
keep_before() {
    cp -a "$ROW/inst" "$ROW/before"
}

requests_for() { # PATH: how many requests the server logged for it
    grep -c "\"GET $1 HTTP" "$ROW/server.log" || true
}

downloaded() {
    [ -n "$(ls -A "$HOME/tarnwick" 2>/dev/null)" ]
}

# --- no update: the box, Enter, exit 0; the check carries the stored version,
# and arguments on the command line change nothing.
no_update_row() { # NAME STORED_VERSION EXPECTED_VERSION ARG...
    local name=$1 stored=$2 expected=$3 box
    shift 3
    begin_row "$name"
    make_files "$ROW/inst" "${OLD[@]}"
    keep_before
    serve
    write_answer false
    if [ -n "$stored" ]; then
        write_settings "serviceUrl=http://127.0.0.1:$PORT" "version=$stored"
    else
        write_settings "serviceUrl=http://127.0.0.1:$PORT"
    fi
    start_updater "$@"
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    expect_exit 0
    expect_eq "checks made" "$(grep -c '"GET ' "$ROW/server.log")" 1
    expect_eq "checks carrying versionNumber=$expected" \
        "$(requests_for "/clientversion?versionNumber=$expected")" 1
    expect_same_tree "the installation" "$ROW/inst" "$ROW/before"
    downloaded && fail "something was downloaded: $(ls "$HOME/tarnwick")"
    return 0
}

case_no-update() {
    #             row              stored     carried    arguments
    no_update_row stored-version   3.2.1.7    3.2.1.7
    no_update_row default-version  ""         1.1.0.001
    no_update_row with-arguments   3.2.1.7    3.2.1.7    --version 9.9.9 "serviceUrl=http://127.0.0.1:1" update.zip
}

# --- an update: the offer, Enter, the installation takes the package's content,
# the package stays in ~/tarnwick, a click on the window's button closes.
case_update() {
    local box win
    begin_row update
    make_files "$ROW/inst" "${OLD[@]}"
    make_files "$ROW/expected" "${OLD[@]}" "${PACKAGE[@]}"
    offer_update "${PACKAGE[@]}"
    start_updater
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    wait_until "the package in ~/tarnwick" cmp -s "$HOME/tarnwick/update_2.0.zip" "$ROW/srv/update_2.0.zip"
    win=$(wait_window "$WINDOW_TITLE")
    expect_running "the window must stay open after the update"
    click_window_button "$win"
    expect_exit 0
    expect_same_tree "the updated installation" "$ROW/inst" "$ROW/expected"
    expect_eq "downloads" "$(requests_for /update_2.0.zip)" 1
    # A build without a key says so at every run, on stderr and in its log.
    grep -q "does not verify updates" "$ROW/updater.err" || fail "the unsigned build did not warn on stderr"
    grep -q "does not verify updates" "$HOME/tarnwick/update.log" || fail "the unsigned build did not warn in its log"
}

# --- a second updater over the same installation, from another session of the
# user (another runtime folder, then none): it asks nothing and ends; the first
# one, waiting at its offer, then updates.
case_two-updaters() {
    local box win first runtime
    begin_row two-updaters
    make_files "$ROW/inst" "${OLD[@]}"
    make_files "$ROW/expected" "${OLD[@]}" "${PACKAGE[@]}"
    offer_update "${PACKAGE[@]}"
    start_updater
    first=$UPDATER_PID
    box=$(wait_window "$BOX_TITLE")
    mkdir -p "$ROW/runtime-2"
    chmod 700 "$ROW/runtime-2"
    for runtime in "$ROW/runtime-2" ""; do
        (cd "$ROW/inst" && XDG_RUNTIME_DIR=$runtime exec "$UPDATER" >>"$ROW/second.out" 2>>"$ROW/second.err") &
        UPDATER_PID=$!
        _row_pids+=("$UPDATER_PID")
        win=$(wait_window "$WINDOW_TITLE")
        _find_window "$BOX_TITLE" >/dev/null && fail "the second updater offered the update too"
        expect_eq "checks made" "$(grep -c '"GET ' "$ROW/server.log")" 1
        click_window_button "$win"
        expect_exit 0
    done
    UPDATER_PID=$first
    press "$box" Return
    wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    win=$(wait_window "$WINDOW_TITLE")
    click_window_button "$win"
    expect_exit 0
    expect_same_tree "the updated installation" "$ROW/inst" "$ROW/expected"
    expect_eq "downloads" "$(requests_for /update_2.0.zip)" 1
    # A check the second ones had sent has long arrived by now.
    expect_eq "checks made, all told" "$(grep -c '"GET /clientversion' "$ROW/server.log")" 1
}

# --- Escape on the offer: exit 0, nothing downloaded, nothing changed.
case_escape() {
    local box
    begin_row escape
    make_files "$ROW/inst" "${OLD[@]}"
    keep_before
    offer_update "${PACKAGE[@]}"
    start_updater
    box=$(wait_window "$BOX_TITLE")
    press "$box" Escape
    expect_exit 0
    expect_eq "downloads" "$(requests_for /update_2.0.zip)" 0
    downloaded && fail "something was downloaded: $(ls "$HOME/tarnwick")"
    expect_same_tree "the installation" "$ROW/inst" "$ROW/before"
}

# --- a file that cannot be replaced: the warning; Retry while it is still held
# warns again, Retry after freeing it completes; Quit leaves the installation as it was.
case_blocked() {
    local box warning again win

    begin_row retry
    make_files "$ROW/inst" "${IN_USE[@]}"
    make_files "$ROW/expected" "${BLOCKING[@]}"
    offer_update "${BLOCKING[@]}"
    start_updater
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    warning=$(wait_window "$BLOCKED_TITLE")
    press "$warning" Return # Retry, the default, while the file is still held
    again=$(wait_window "$BLOCKED_TITLE" "$warning")
    rm -rf "$ROW/inst/plugins/pdfview.dll"
    press "$again" Return
    wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    win=$(wait_window "$WINDOW_TITLE")
    click_window_button "$win"
    expect_exit 0
    expect_same_tree "the updated installation" "$ROW/inst" "$ROW/expected"

    begin_row quit
    make_files "$ROW/inst" "${IN_USE[@]}"
    # Not even the entries before the held one are in.
    make_files "$ROW/expected" "${IN_USE[@]}"
    offer_update "${BLOCKING[@]}"
    start_updater
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    warning=$(wait_window "$BLOCKED_TITLE")
    press "$warning" Tab # from Retry to Quit
    xdotool key Return
    expect_exit 0
    expect_same_tree "the installation after Quit" "$ROW/inst" "$ROW/expected"
}

# --- the catalogue in the working directory turns every title Chinese; without it, English.
language_row() { # NAME COPY_CATALOGUE WINDOW_TITLE BOX_TITLE BLOCKED_TITLE
    local box warning
    begin_row "$1"
    make_files "$ROW/inst" "${IN_USE[@]}"
    if [ "$2" = yes ]; then
        cp "$CATALOGUE" "$ROW/inst/update_zh_CN.qm"
    fi
    offer_update "${BLOCKING[@]}"
    start_updater
    wait_window "$3" >/dev/null
    box=$(wait_window "$4")
    press "$box" Return
    warning=$(wait_window "$5")
    press "$warning" Escape # Quit
    expect_exit 0
}

case_language() {
    [ -f "$CATALOGUE" ] || fail "no catalogue at $CATALOGUE"
    #            row      catalogue  window              boxes          blocked file
    language_row english  no         "$WINDOW_TITLE"     "$BOX_TITLE"   "$BLOCKED_TITLE"
    language_row chinese  yes        "更新Tarnwick浏览器"  "浏览器更新."    "Tarnwick浏览器正在运行."
}

# --- a failed check and a failed download: the window stays open naming the
# failure, the debug line reaches stderr, nothing installed is touched.
failure_row() { # NAME DEBUG_LINE_PATTERN (after the setup of the row)
    local box win line
    start_updater
    if [ "$1" = missing-package ]; then
        box=$(wait_window "$BOX_TITLE")
        press "$box" Return
    fi
    wait_until "the debug line on stderr" grep -q '^DownloadItem::error ' "$ROW/updater.err"
    line=$(grep '^DownloadItem::error ' "$ROW/updater.err" | head -n 1)
    [[ $line =~ $2 ]] || fail "debug line '$line' does not match '$2'"
    win=$(wait_window "$WINDOW_TITLE")
    expect_running "the window must stay open after a failure"
    expect_same_tree "the installation" "$ROW/inst" "$ROW/before"
    click_window_button "$win"
    expect_exit 0
    expect_same_tree "the installation" "$ROW/inst" "$ROW/before"
}

case_failures() {
    begin_row nothing-listening
    make_files "$ROW/inst" "${OLD[@]}"
    keep_before
    write_settings "serviceUrl=http://127.0.0.1:$(free_port)"
    failure_row nothing-listening '^DownloadItem::error "Connection refused" ""$'

    begin_row missing-package
    make_files "$ROW/inst" "${OLD[@]}"
    keep_before
    serve
    write_answer true "http://127.0.0.1:$PORT/missing.zip"
    write_settings "serviceUrl=http://127.0.0.1:$PORT"
    failure_row missing-package \
        "^DownloadItem::error \"[^\"]*File not found\" \"http://127.0.0.1:$PORT/missing.zip\"\$"
}

# --- the window itself: its size, its icon, and closing it while a slow
# download runs, from the title bar or with its button.
window_row() { # NAME HOW_TO_CLOSE
    local box win geometry hints
    begin_row "$1"
    make_files "$ROW/inst" "${OLD[@]}"
    keep_before
    serve_slowly
    write_settings "serviceUrl=http://127.0.0.1:$PORT"
    start_updater
    win=$(wait_window "$WINDOW_TITLE")
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    wait_until "the download to begin" test -s "$HOME/tarnwick/slow.zip.partial"

    geometry=$(xwininfo -id "$win" | awk '/Width:/ {w=$NF} /Height:/ {h=$NF} END {print w "x" h}')
    expect_eq "window size" "$geometry" 450x120
    hints=$(xprop -id "$win" WM_NORMAL_HINTS)
    [[ $hints == *"minimum size: 450 by 120"* && $hints == *"maximum size: 450 by 120"* ]] ||
        fail "the window can be resized: $hints"
    xprop -id "$win" _NET_WM_ICON | grep -q '^_NET_WM_ICON(CARDINAL) = ' || fail "the window has no icon"

    "$2" "$win"
    expect_exit 0
    expect_same_tree "the installation" "$ROW/inst" "$ROW/before"
}

case_window() {
    #          row              how it is closed
    window_row title-bar-close  close_from_title_bar
    window_row cancel-button    click_window_button
}

# --- a download the server cuts at half: the first run fails and keeps what arrived,
# the second asks for the rest only and installs the package.
case_resume() {
    local box win kept size sent line
    begin_row resume
    make_files "$ROW/inst" "${OLD[@]}"
    keep_before
    make_files "$ROW/expected" "${OLD[@]}" "${PACKAGE[@]}"
    head -c $((8 << 20)) /dev/urandom >"$ROW/expected/extras/big.bin"
    make_zip "$ROW/srv/update_2.0.zip" "${PACKAGE[@]}"
    python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "a", zipfile.ZIP_STORED) as package:
    package.write(sys.argv[2], "extras/big.bin")' "$ROW/srv/update_2.0.zip" "$ROW/expected/extras/big.bin"
    size=$(stat -c %s "$ROW/srv/update_2.0.zip")
    serve_ranges --cut-first 0.5
    write_answer true "http://127.0.0.1:$PORT/update_2.0.zip"
    write_settings "serviceUrl=http://127.0.0.1:$PORT" "version=1.1.0.001"

    start_updater
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    wait_until "the debug line of the cut" grep -q '^DownloadItem::error ' "$ROW/updater.err"
    win=$(wait_window "$WINDOW_TITLE")
    expect_running "the window must stay open after the cut"
    click_window_button "$win"
    expect_exit 0
    expect_same_tree "the installation after the cut" "$ROW/inst" "$ROW/before"
    [ ! -e "$HOME/tarnwick/update_2.0.zip" ] || fail "a cut download was kept as the package"
    kept=$(stat -c %s "$HOME/tarnwick/update_2.0.zip.partial" 2>/dev/null || echo 0)
    [ "$kept" -gt 0 ] && [ "$kept" -le $((size / 2)) ] || fail "the partial holds $kept bytes of $size"

    start_updater
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    win=$(wait_window "$WINDOW_TITLE")
    click_window_button "$win"
    expect_exit 0
    expect_same_tree "the updated installation" "$ROW/inst" "$ROW/expected"
    cmp -s "$HOME/tarnwick/update_2.0.zip" "$ROW/srv/update_2.0.zip" || fail "the resumed package differs from the served one"
    [ ! -e "$HOME/tarnwick/update_2.0.zip.partial" ] && [ ! -e "$HOME/tarnwick/update_2.0.zip.partial.json" ] ||
        fail "the partial stayed after the update: $(ls "$HOME/tarnwick")"
    expect_eq "downloads" "$(requests_for /update_2.0.zip)" 2
    line=$(grep '"GET /update_2.0.zip ' "$ROW/server.log" | tail -n 1)
    [[ $line == *" 206 range=bytes=$kept- if-range=\""* ]] || fail "the second download was not resumed at $kept: $line"
    sent=$(awk -F'sent=' '/^"GET \/update_2.0.zip / {print $2}' "$ROW/server.log" | tail -n 1)
    # What the first run kept and the second fetched: about the package once, not once and a half.
    # (Bytes sent before the cut that had not been read yet are lost with the connection.)
    [ $((kept + sent)) -le $((size * 105 / 100)) ] || fail "$kept bytes kept and $sent sent for a package of $size"
    echo "   $kept bytes kept, $sent sent to the second run, for a package of $size;" \
        "$(awk -F'sent=' '/^"GET \/update_2.0.zip / {sum += $2} END {print sum + 0}' "$ROW/server.log") sent in all"
}

# --- bounded time with the program's own bounds: an answer that trickles at 1 byte a second
# ends the check after 60 s; a package at 250 bytes a second ends the download after 60 s,
# its bytes kept, and the next run resumes them from the same server at full speed.
wait_for_end() { # the run's last log line, within twice the bounds
    local end=$((SECONDS + 180))
    until grep -q 'end: ' "$HOME/tarnwick/update.log" 2>/dev/null; do
        alive "$UPDATER_PID" || fail "the updater ended before its run did"
        [ $SECONDS -lt $end ] || fail "the run did not end within 180 s"
        sleep 0.5
    done
    grep 'end: ' "$HOME/tarnwick/update.log" | tail -n 1
}

case_slow-check() {
    local win line
    begin_row slow-check
    make_files "$ROW/inst" "${OLD[@]}"
    mkdir -p "$HOME/tarnwick"
    serve_with "the trickling server" --folder "$ROW/srv" --rate 1
    write_answer true "http://127.0.0.1:$PORT/update_2.0.zip"
    write_settings "serviceUrl=http://127.0.0.1:$PORT" "version=1.1.0.001"
    start_updater
    win=$(wait_window "$WINDOW_TITLE")
    line=$(wait_for_end)
    [[ $line == *"end: Failed: CheckTooSlow code=60 "* ]] || fail "the check did not end at its bound: $line"
    expect_running "the window must stay open to show the failure"
    click_window_button "$win"
    expect_exit 0
}

case_slow-download() {
    local box win kept line
    begin_row slow-download
    make_files "$ROW/inst" "${OLD[@]}"
    keep_before
    make_files "$ROW/expected" "${OLD[@]}" "${PACKAGE[@]}"
    head -c $((256 << 10)) /dev/urandom >"$ROW/expected/extras/big.bin"
    make_zip "$ROW/srv/update_2.0.zip" "${PACKAGE[@]}"
    python3 -c 'import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "a", zipfile.ZIP_STORED) as package:
    package.write(sys.argv[2], "extras/big.bin")' "$ROW/srv/update_2.0.zip" "$ROW/expected/extras/big.bin"
    serve_with "the slow server" --folder "$ROW/srv" --trickle-first 4
    write_answer true "http://127.0.0.1:$PORT/update_2.0.zip"
    write_settings "serviceUrl=http://127.0.0.1:$PORT" "version=1.1.0.001"
    start_updater
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    win=$(wait_window "$WINDOW_TITLE")
    line=$(wait_for_end)
    [[ $line == *"end: Failed: DownloadTooSlow code=1024 "*"expected=60"* ]] || fail "the download did not end at its bound: $line"
    click_window_button "$win"
    expect_exit 0
    expect_same_tree "the installation after the slow download" "$ROW/inst" "$ROW/before"
    kept=$(stat -c %s "$HOME/tarnwick/update_2.0.zip.partial" 2>/dev/null || echo 0)
    [ "$kept" -gt 0 ] || fail "nothing of the slow download was kept"

    start_updater
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    wait_until "the installation to hold the package" same_tree "$ROW/inst" "$ROW/expected"
    win=$(wait_window "$WINDOW_TITLE")
    click_window_button "$win"
    expect_exit 0
    line=$(grep '"GET /update_2.0.zip ' "$ROW/server.log" | tail -n 1)
    [[ $line == *" 206 range=bytes=$kept- "* ]] || fail "the next run did not resume at $kept: $line"
}

# --- a build that trusts a publisher's key: a signed package installs, one
# that differs from what was signed changes nothing. Enter closes the window
# once the run is over, and only then.
signed_row() { # NAME ALTER
    local box win end
    begin_row "$1"
    make_files "$ROW/inst" "${OLD[@]}"
    keep_before
    if [ "$2" = altered ]; then
        make_files "$ROW/expected" "${OLD[@]}"
    else
        make_files "$ROW/expected" "${OLD[@]}" "${PACKAGE[@]}"
    fi
    make_zip "$ROW/srv/update_2.0.zip" "${PACKAGE[@]}"
    # The publisher signs what the release is: product, version, file name and size.
    minisign -S -s "$SIGNING_KEY" -m "$ROW/srv/update_2.0.zip" \
        -t "product=Tarnwick Browser;version=2.0.0.001;file=update_2.0.zip;size=$(stat -c %s "$ROW/srv/update_2.0.zip")" \
        >/dev/null || fail "minisign cannot sign"
    # The package served is not the one signed: one byte of its middle differs, its size does not.
    if [ "$2" = altered ]; then
        python3 - "$ROW/srv/update_2.0.zip" <<'PY'
import sys
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
data[len(data) // 2] ^= 1
open(path, 'wb').write(data)
PY
    fi
    serve
    {
        printf '<update><result>true</result><download>http://127.0.0.1:%s/update_2.0.zip</download>\n<signature>\n' "$PORT"
        sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g' "$ROW/srv/update_2.0.zip.minisig"
        printf '</signature></update>\n'
    } >"$ROW/srv/clientversion"
    write_settings "serviceUrl=http://127.0.0.1:$PORT"
    start_updater
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    wait_until "the package in ~/tarnwick" cmp -s "$HOME/tarnwick/update_2.0.zip" "$ROW/srv/update_2.0.zip"
    win=$(wait_window "$WINDOW_TITLE")
    end=$((SECONDS + DEADLINE))
    while alive "$UPDATER_PID"; do
        [ $SECONDS -lt $end ] || fail "Enter did not close the window after the run; visible: $(window_names)"
        # The window may close between two tries: a failed focus is only a try.
        if timeout "$DEADLINE" xdotool windowfocus --sync "$win" 2>/dev/null; then
            xdotool key Return 2>/dev/null || true
        fi
        sleep 0.2
    done
    expect_exit 0
    expect_same_tree "the installation" "$ROW/inst" "$ROW/expected"
    ! grep -q "does not verify updates" "$ROW/updater.err" || fail "the signed build warned that it does not verify"
}

case_signed() {
    [ -n "$SIGNING_KEY" ] || fail "the signed case needs the publisher's secret key"
    signed_row signed-package signed
    signed_row altered-package altered
}

# --- high DPI: at 200% the window is 450x120 device-independent pixels, twice
# as many real ones; at Xvfb's own 100 dpi it stays exactly 450x120.
dpi_row() { # NAME DPI EXPECTED_SIZE
    local win geometry
    [ -z "$2" ] || start_display "$2"
    begin_row "$1"
    make_files "$ROW/inst" "${OLD[@]}"
    write_settings "serviceUrl=http://127.0.0.1:$(free_port)"
    start_updater
    win=$(wait_window "$WINDOW_TITLE")
    geometry=$(xwininfo -id "$win" | awk '/Width:/ {w=$NF} /Height:/ {h=$NF} END {print w "x" h}')
    expect_eq "window size at ${2:-100} dpi" "$geometry" "$3"
    close_from_title_bar "$win"
    expect_exit 0
}

case_dpi() {
    dpi_row default-dpi "" 450x120
    dpi_row double-dpi 192 900x240
}

start_display
"case_$CASE"
echo "PASS: $CASE"
