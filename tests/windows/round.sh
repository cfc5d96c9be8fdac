#!/bin/bash
# The Windows round under Wine on Xvfb: round.sh BUILD DEPLOY QT OPENSSL [PART...]
# The Qt Test programs as Windows programs, then the deployed program as a person meets it.
# PART is "unit" and/or the names of e2e cases; all of them when none is given. The unit
# part runs the test programs that TARNWICK_WINDOWS_TESTS names (tools/test-windows builds them).
set -eu -o pipefail

BUILD=$(realpath "$1")
DEPLOY=$(realpath "$2")
QT=$(realpath "$3")
OPENSSL=$(realpath "$4")
shift 4
PARTS=("$@")
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../e2e/lib.sh"

# Debian's wine64 puts its loader and server here, without commands on the PATH.
WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver64}
# A prefix of this run's own; Windows' own choice of display platform (no QT_QPA_PLATFORM).
# Wine has a zlib1.dll of its own: the one built here is what ships.
export WINEPREFIX=$E2E_ROOT/wine WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;zlib1=n,b"
unset QT_QPA_PLATFORM
# Z: is the root of this machine in every Wine prefix.
winpath() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }

PLANTED_CNF=$OPENSSL/ssl/openssl.cnf # see run_unit_tests
_wine_cleanup() {
    "$WINESERVER" -k 2>/dev/null || true
    rm -f "$PLANTED_CNF"
    _cleanup
}
trap _wine_cleanup EXIT

wanted() { # PART: whether this part runs
    [ ${#PARTS[@]} -eq 0 ] && return 0
    local p
    for p in "${PARTS[@]}"; do [ "$p" = "$1" ] && return 0; done
    return 1
}

start_display
echo "== a fresh Wine prefix"
timeout -k 10 600 "$WINE" wineboot -i >"$E2E_ROOT/wineboot.log" 2>&1 || fail "wineboot failed: $(tail -5 "$E2E_ROOT/wineboot.log")"
"$WINESERVER" -p 60 || true # stays between the programs of this round
PROFILE=$("$WINE" cmd /c echo %USERPROFILE% 2>/dev/null | tr -d '\r')
PROFILE_DIR=$WINEPREFIX/drive_c/${PROFILE#C:\\}
PROFILE_DIR=${PROFILE_DIR//\\//}
[ -d "$PROFILE_DIR" ] || fail "no profile folder for $PROFILE"
TEMP_DIR=$PROFILE_DIR/Temp
[ -d "$TEMP_DIR" ] || TEMP_DIR=$PROFILE_DIR/AppData/Local/Temp

# wine_reg ARG...: reg.exe of the prefix.
wine_reg() {
    "$WINE" reg "$@" >>"$E2E_ROOT/reg.log" 2>&1
}

PASSED=0
FAILED=0
SKIPPED=0

# --- the Qt Test programs ------------------------------------------------------------------
run_unit_tests() {
    local test log totals code
    # Paths compiled into the tests are this machine's; the tests run on drive C: (their
    # temporary folders), where such a path looks for its first folder at C:\.
    local top
    for top in "$BUILD" "$(dirname "$BUILD")" "$OPENSSL"; do
        top=${top#/}
        top=${top%%/*}
        [ -e "$WINEPREFIX/drive_c/$top" ] || ln -s "/$top" "$WINEPREFIX/drive_c/$top"
    done
    # The DLLs, the plugins (offscreen among them) and openssl.exe, which a test runs.
    export WINEPATH="$(winpath "$QT/bin");$(winpath "$DEPLOY");$(winpath "$OPENSSL/bin")"
    export QT_PLUGIN_PATH=$(winpath "$QT/plugins")
    # An openssl.cnf where an OpenSSL that kept its install prefix compiled in would look
    # for one: a folder that on Windows any user may create. It leaves OpenSSL only its base
    # provider (no ciphers), so had Qt read it, the TLS test below could not pass. That test
    # gives openssl.exe a configuration of its own.
    unset OPENSSL_CONF
    mkdir -p "$OPENSSL/ssl"
    printf 'openssl_conf = c\n[c]\nproviders = p\n[p]\nbase = b\n[b]\nactivate = 1\n' >"$PLANTED_CNF"
    # A real user's settings and packages, which no test may touch.
    local real_key='HKCU\Software\Unknown Organization\tarnwick-updater\UpdateInfo'
    wine_reg add "$real_key" /v serviceUrl /t REG_SZ /d https://updates.example.com/real /f || fail "reg add"
    mkdir -p "$PROFILE_DIR/tarnwick" && echo real >"$PROFILE_DIR/tarnwick/update_1.0.zip"
    local tests
    read -r -a tests <<<"${TARNWICK_WINDOWS_TESTS:?names no test programs}"
    for test in "${tests[@]}"; do
        echo "== $test.exe"
        log=$E2E_ROOT/$test.log
        code=0
        # A console program's standard output does not reach this side under Wine: a file does.
        (cd "$E2E_ROOT" && QT_QPA_PLATFORM=offscreen timeout -k 10 900 "$WINE" "$BUILD/tests/$test.exe" \
            -o "$(winpath "$log"),txt") >"$log.wine" 2>&1 || code=$?
        grep -E '^(FAIL!|XPASS|QFATAL|QWARN)|Loc: ' "$log" | head -40 || true
        totals=$(grep -a '^Totals:' "$log" | tail -1 || true)
        echo "   ${totals:-no totals, exit $code}"
        if [[ $totals =~ ([0-9]+)\ passed,\ ([0-9]+)\ failed,\ ([0-9]+)\ skipped ]]; then
            PASSED=$((PASSED + BASH_REMATCH[1]))
            FAILED=$((FAILED + BASH_REMATCH[2]))
            SKIPPED=$((SKIPPED + BASH_REMATCH[3]))
        else
            FAILED=$((FAILED + 1))
            tail -20 "$log"
        fi
        [ "$code" -eq 0 ] || [ "${BASH_REMATCH[2]:-1}" -ne 0 ] || { echo "   exit code $code"; FAILED=$((FAILED + 1)); }
        grep -a '^SKIP' -A1 "$log" | grep -a -v '^--' | sed 's/^/   /' || true
    done
    if [ -e "$E2E_ROOT/tst_flow.log" ] &&
       ! grep -aq '^PASS   : FlowTest::tlsIsVerified(trusted certificate)' "$E2E_ROOT/tst_flow.log"; then
        echo "   FAIL: TLS did not work beside a planted openssl.cnf"
        FAILED=$((FAILED + 1))
    fi
    rm -f "$PLANTED_CNF"
    unset WINEPATH QT_PLUGIN_PATH
    echo "== the user's own settings and download folder after the tests"
    if "$WINE" reg query "$real_key" /v serviceUrl 2>/dev/null | tr -d '\r' | grep -q 'https://updates.example.com/real$' &&
        [ "$(cat "$PROFILE_DIR/tarnwick/update_1.0.zip" 2>/dev/null)" = real ] &&
        [ "$(ls -A "$PROFILE_DIR/tarnwick")" = update_1.0.zip ] &&
        ! "$WINE" reg query 'HKCU\Software' 2>/dev/null | grep -q -i 'tarnwick-test'; then
        PASSED=$((PASSED + 1))
        echo "   PASS untouched"
    else
        FAILED=$((FAILED + 1))
        echo "   FAIL the tests changed the user's registry key or %USERPROFILE%\\tarnwick"
    fi
}
wanted unit && run_unit_tests

source "$HERE/cases.sh"
for c in resources update delta delta_fallback running readonly_running quit held brief_hold system32 shared_folders \
    unwritable admin_lock self self_fallback self_kills commit_kills held_recovery registry registry_views registry_record signing proxy dpi target; do
    if wanted "$c"; then
        # Not in a condition, where set -e would be off inside the case.
        set +e
        (set -e; "case_$c")
        status=$?
        set -e
        if [ "$status" -eq 0 ]; then
            PASSED=$((PASSED + 1))
            echo "   PASS $c"
        else
            FAILED=$((FAILED + 1))
            echo "   FAIL $c"
        fi
    fi
done

echo "Windows: $PASSED passed, $FAILED failed, $SKIPPED skipped"
[ "$FAILED" -eq 0 ]
