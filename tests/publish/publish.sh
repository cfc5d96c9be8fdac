#!/bin/bash
# The publishing tool against the real updater: publish.sh CASE TOOL [UPDATER] [KEY_DIR].
# KEY_DIR holds the test publisher's minisign.key and minisign.pub: with it,
# packages are signed and signatures checked.
set -eu -o pipefail

CASE=$1
PUBLISH=$(realpath "$2")
UPDATER=${3:+$(realpath "$3")}
KEY_DIR=${4:-}
FRESH_DIR=${5:-} # the freshness key's minisign.key and minisign.pub, for the freshness case
source "$(dirname "$0")/../e2e/lib.sh"
umask 022

WINDOW_TITLE="Update TWK Browser"
BOX_TITLE="Update Browser."
VERSION=2.0.0.001
PACKAGE=tarnwick-$VERSION.zip

SIGNING=() CHECKING=()
if [ -n "$KEY_DIR" ]; then
    SIGNING=(--sign-key "$KEY_DIR/minisign.key")
    CHECKING=(--public-key "$KEY_DIR/minisign.pub")
fi

# update_to RELEASE WHAT: the updater started in $ROW/inst, its offer taken, its
# window closed once the installation holds RELEASE; then it must be RELEASE exactly.
update_to() {
    local box win
    start_updater
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    wait_until "the installation to hold the release's files" same_contents "$ROW/inst" "$1"
    win=$(wait_window "$WINDOW_TITLE")
    click_window_button "$win"
    expect_exit 0
    expect_same_listing "$2" "$ROW/inst" "$1"
}

# The release before: every file of it is in the new one too, so that the
# updated installation must be the new release exactly (the round trip adds
# one that the new release drops).
make_previous() {
    make_files "$1" TarnwickBrowser.exe="browser 1.1" readme.txt="read me 1.1" \
        plugins/ plugins/pdf/ plugins/pdf/view.dll="pdf 1.1" bin/ bin/launch.sh="launch 1.1"
}

# The new release: nested folders, a Chinese name, a script that becomes
# executable, a private file, data that does not shrink and data that does, an
# empty file and folder, and links to a file and to a folder inside it.
make_release() {
    local dir=$1
    make_files "$dir" TarnwickBrowser.exe="browser 2.0" readme.txt="read me 2.0" \
        plugins/ plugins/pdf/ plugins/pdf/view.dll="pdf 2.0" bin/ bin/launch.sh="#!/bin/sh
echo 2.0
" locales/ locales/zh-CN.pak="zh 2.0" 说明/ 说明/用户指南.txt="用户指南 2.0" \
        profile/ profile/defaults.ini="[defaults]" data/ data/empty= extensions/
    chmod 755 "$dir/bin/launch.sh"
    chmod 600 "$dir/profile/defaults.ini"
    head -c 200000 /dev/urandom >"$dir/data/blob.bin"
    seq 1 20000 >"$dir/data/numbers.txt"
    ln -s zh-CN.pak "$dir/locales/default.pak"
    ln -s plugins "$dir/current"
}

# contents DIR: every folder and file under DIR, links followed, files with a
# checksum; not the updater's file list, which no release folder holds.
contents() {
    (cd "$1" && find -L . -mindepth 1 -path ./.tarnwick -prune -o -printf '%y %P\n' | LC_ALL=C sort -k2 | while read -r type path; do
        if [ "$type" = f ]; then echo "$path $(sha256sum <"$path" | cut -c1-16)"; else echo "$path/"; fi
    done)
}

# listing DIR: the contents with every folder's and file's mode.
listing() {
    (cd "$1" && find -L . -mindepth 1 -path ./.tarnwick -prune -o -printf '%y %m %P\n' | LC_ALL=C sort -k3 | while read -r type mode path; do
        if [ "$type" = f ]; then echo "$path $mode $(sha256sum <"$path" | cut -c1-16)"; else echo "$path/ $mode"; fi
    done)
}

same_contents() { [ "$(contents "$1")" = "$(contents "$2")" ]; }

expect_same_listing() { # WHAT ACTUAL_DIR EXPECTED_DIR
    [ "$(listing "$2")" = "$(listing "$3")" ] || fail "$1 differs from the release (path, mode, checksum):
$(diff <(listing "$3") <(listing "$2") | sed -n 's/^< /  release:      /p; s/^> /  installation: /p')"
}

publish() { # ARG...: the tool; its output goes to $ROW/publish.out
    "$PUBLISH" "$@" >"$ROW/publish.out" 2>&1
}

# expect_trusted_comment MINISIG PRODUCT PACKAGE [VERSION]: the signature names this release and its file list.
expect_trusted_comment() {
    local package=$3 version=${4:-$VERSION}
    expect_eq "the trusted comment" "$(sed -n 3p "$1")" \
        "trusted comment: product=$2;version=$version;file=${package##*/};size=$(stat -c %s "$package");list=$(list_hash "$package")"
}

list_hash() { # PACKAGE: the SHA-256 of its file list
    package_list "$1" | sha256sum | cut -d' ' -f1
}

# --- publish a release, serve it, let the real updater install it over the
# previous release, and compare the installation with the release.
case_roundtrip() {
    local box win
    start_display
    begin_row roundtrip
    make_previous "$ROW/previous"
    make_files "$ROW/previous" plugins/pdf/old.dll="dropped in 2.0"
    # Installed as its package left it: with its file list.
    publish "$ROW/previous" --version 1.1.0.001 --base-url http://127.0.0.1/tarnwick --out "$ROW/old-site" ||
        fail "publishing 1.1 failed: $(cat "$ROW/publish.out")"
    cp -R "$ROW/previous/." "$ROW/inst"
    mkdir "$ROW/inst/.tarnwick"
    package_list "$ROW/old-site/tarnwick-1.1.0.001.zip" >"$ROW/inst/.tarnwick/files"
    grep -qP '^file\tplugins/pdf/old\.dll\t' "$ROW/inst/.tarnwick/files" || fail "the list of 1.1 misses plugins/pdf/old.dll"
    make_release "$ROW/release"
    serve
    publish "$ROW/release" --version "$VERSION" --base-url "http://127.0.0.1:$PORT/tarnwick" \
        --out "$ROW/srv/tarnwick" "${SIGNING[@]}" || fail "publishing failed: $(cat "$ROW/publish.out")"
    expect_file_list "$ROW/srv/tarnwick/$PACKAGE" "$ROW/release"
    publish --check "$ROW/srv/tarnwick" "${CHECKING[@]}" || fail "the check failed: $(cat "$ROW/publish.out")"
    write_settings "serviceUrl=http://127.0.0.1:$PORT/tarnwick" "version=1.1.0.001"

    start_updater
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    wait_until "the package in ~/tarnwick" cmp -s "$HOME/tarnwick/$PACKAGE" "$ROW/srv/tarnwick/$PACKAGE"
    wait_until "the installation to hold the release's files" same_contents "$ROW/inst" "$ROW/release"
    win=$(wait_window "$WINDOW_TITLE")
    click_window_button "$win"
    expect_exit 0
    expect_same_listing "the updated installation" "$ROW/inst" "$ROW/release"
    [ ! -e "$ROW/inst/plugins/pdf/old.dll" ] || fail "the file 2.0 dropped is still installed"
    package_list "$ROW/srv/tarnwick/$PACKAGE" | cmp -s - "$ROW/inst/.tarnwick/files" ||
        fail "the installation does not keep the file list of 2.0"
}

package_list() { # PACKAGE: its file list entry
    python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(".tarnwick/files"))' "$1"
}

# expect_file_list PACKAGE RELEASE_DIR [VERSION]: the package lists the release's version and every
# file of the release with its SHA-256 and size, sorted.
expect_file_list() {
    python3 - "$1" "$2" "${3:-$VERSION}" <<'EOF' || fail "the package's file list is wrong"
import hashlib, os, sys, zipfile
text = zipfile.ZipFile(sys.argv[1]).read(".tarnwick/files").decode("utf-8")
files = [os.path.relpath(os.path.join(top, name), sys.argv[2])
         for top, _, names in os.walk(sys.argv[2], followlinks=True) for name in names]
def line(name):
    data = open(os.path.join(sys.argv[2], name), "rb").read()
    return "file\t%s\t%s\t%d\n" % (name, hashlib.sha256(data).hexdigest(), len(data))
expected = "tarnwick-files\t1\nversion\t%s\n" % sys.argv[3] + "".join(
    line(name) for name in sorted(files, key=lambda n: n.encode("utf-8")))
if text != expected:
    sys.exit("listed:\n%s\nfiles:\n%s" % (text, expected))
EOF
}

# serve_with_nginx: nginx as this user, for $ROW/srv on a free port, with its
# configuration, pid file and logs in $ROW/nginx; requests land in $ROW/server.log. Sets PORT.
serve_with_nginx() {
    local conf=$ROW/nginx/nginx.conf user=""
    mkdir -p "$ROW/nginx"
    PORT=$(free_port)
    # Run by root, nginx would hand its workers to nobody, who cannot read the test's folder.
    [ "$(id -u)" -ne 0 ] || user="user $(id -un) $(id -gn);"
    cat >"$conf" <<EOF
$user
daemon off;
worker_processes 1;
pid $ROW/nginx/nginx.pid;
error_log $ROW/nginx/error.log;
events { worker_connections 64; }
http {
    access_log $ROW/server.log;
    client_body_temp_path $ROW/nginx/body;
    proxy_temp_path $ROW/nginx/proxy;
    fastcgi_temp_path $ROW/nginx/fastcgi;
    uwsgi_temp_path $ROW/nginx/uwsgi;
    scgi_temp_path $ROW/nginx/scgi;
    types { application/zip zip; text/plain minisig; }
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$PORT;
        root $ROW/srv;
        location ~ /clientversion\$ {
            default_type application/xml;
            add_header Cache-Control "no-cache";
        }
    }
}
EOF
    timeout -k 5 "$LIFETIME" nginx -p "$ROW/nginx" -e "$ROW/nginx/error.log" -c "$conf" 2>>"$ROW/nginx/error.log" &
    NGINX_PID=$!
    _row_pids+=("$NGINX_PID")
    wait_until "nginx" nginx_answers
}

nginx_answers() {
    alive "$NGINX_PID" || fail "nginx ended: $(cat "$ROW/nginx/error.log")"
    curl -s -o /dev/null "http://127.0.0.1:$PORT/"
}

# run_updater_without_update: the updater checks, says "No update." and ends;
# nothing but the answer is asked for, and the installation stays as it was.
run_updater_without_update() {
    local before requests box
    before=$(snapshot "$ROW/inst")
    requests=$(wc -l <"$ROW/server.log")
    start_updater
    box=$(wait_window "$BOX_TITLE")
    press "$box" Return
    expect_exit 0
    expect_eq "requests of the run" "$(tail -n +"$((requests + 1))" "$ROW/server.log" | grep -o '"GET [^ ?]*')" \
        '"GET /tarnwick/clientversion'
    expect_eq "the installation" "$(snapshot "$ROW/inst")" "$before"
}

# --- one static site, served by nginx, for every installed version: release
# 1.0 is published, then 2.0 beside it; an installation at 1.0 is updated to
# 2.0 and then told that there is no update, from the same unchanged files.
case_nginx() {
    local site
    start_display
    begin_row nginx
    site=$ROW/srv/tarnwick
    make_previous "$ROW/r1"
    make_release "$ROW/r2"
    cp -R "$ROW/r1/." "$ROW/inst"
    serve_with_nginx
    publish "$ROW/r1" --version 1.0.0.001 --base-url "http://127.0.0.1:$PORT/tarnwick" --out "$site" \
        "${SIGNING[@]}" || fail "publishing 1.0 failed: $(cat "$ROW/publish.out")"
    write_settings "serviceUrl=http://127.0.0.1:$PORT/tarnwick" "version=1.0.0.001"
    run_updater_without_update

    publish "$ROW/r2" --version "$VERSION" --base-url "http://127.0.0.1:$PORT/tarnwick" --out "$site" \
        "${SIGNING[@]}" || fail "publishing 2.0 failed: $(cat "$ROW/publish.out")"
    [ -f "$site/tarnwick-1.0.0.001.zip" ] || fail "publishing 2.0 removed the package of 1.0"
    publish --check "http://127.0.0.1:$PORT/tarnwick/" "${CHECKING[@]}" ||
        fail "the check of the nginx site failed: $(cat "$ROW/publish.out")"
    update_to "$ROW/r2" "the updated installation"
    grep -qx "version=$VERSION" "$XDG_CONFIG_HOME/Unknown Organization/tarnwick-updater.conf" ||
        fail "the updater did not record $VERSION: $(cat "$XDG_CONFIG_HOME/Unknown Organization/tarnwick-updater.conf")"

    run_updater_without_update
}

# long_name_publish ARG...: the tool, with one more file in the release whose
# name is 258 bytes; no Linux folder holds such a name, an NTFS one does.
long_name_publish() {
    python3 - "$PUBLISH" "$@" <<'EOF'
import sys, types
tool = types.ModuleType("publish")
with open(sys.argv[1], encoding="utf-8") as source:
    exec(compile(source.read(), sys.argv[1], "exec"), tool.__dict__)
collect = tool.collect
def with_long_name(release):
    entries, problems = collect(release)
    some_file = next(path for _, path, is_folder in entries if not is_folder)
    return entries + [("plugins/" + "文" * 86, some_file, False)], problems
tool.collect = with_long_name
sys.exit(tool.main(sys.argv[2:]))
EOF
}

# refusal_row NAME SPOIL EXPECTED [RUN]: spoil a good release ($R) or site ($S)
# with SPOIL, publish it with RUN, and expect a refusal naming EXPECTED with
# nothing written.
refusal_row() {
    local name=$1 spoil=$2 expected=$3 run=${4:-publish} before after
    begin_row "refuse-$name"
    R=$ROW/release S=$ROW/site
    make_release "$R"
    echo "outside" >"$ROW/outside.txt"
    eval "$spoil"
    before=$(ls -lA --time-style=full-iso "$S" 2>&1; [ -d "$S" ] && cd "$S" && sha256sum -- * 2>/dev/null || true)
    if $run "$R" --version "$VERSION" --base-url https://updates.example.com/tarnwick --out "$S" \
        "${SIGNING[@]}" ${extra:-} >"$ROW/publish.out" 2>&1; then
        fail "$name: the tool published: $(cat "$ROW/publish.out")"
    fi
    grep -qF -- "$expected" "$ROW/publish.out" || fail "$name: no '$expected' in: $(cat "$ROW/publish.out")"
    grep -qF "nothing was written" "$ROW/publish.out" || fail "$name: the refusal does not say that nothing was written"
    after=$(ls -lA --time-style=full-iso "$S" 2>&1; [ -d "$S" ] && cd "$S" && sha256sum -- * 2>/dev/null || true)
    expect_eq "$name: the site folder" "$after" "$before"
    unset extra
}

case_refusals() {
    #           row              spoil                                          the message names
    refusal_row link-outside     'ln -s "$ROW/outside.txt" "$R/plugins/x.dll"'  "outside the release folder"
    refusal_row link-up          'ln -s ../../../outside.txt "$R/plugins/pdf/x.dll"' "outside the release folder"
    refusal_row link-to-nothing  'ln -s gone.pak "$R/locales/x.pak"'            "a link to nothing"
    refusal_row link-loop        'ln -s .. "$R/plugins/up"'                     "a folder that holds it"
    refusal_row backslash        'touch "$R/plugins/a\\b.dll"'                  "backslash"
    refusal_row drive-letter     'touch "$R/c:boot.ini"'                        "drive letter"
    refusal_row not-utf8         'touch "$R/locales/$(printf "\\xff").pak"'     "not UTF-8"
    refusal_row name-258-bytes   ''                                             "258 bytes long" long_name_publish
    refusal_row names-fold       'touch "$R/plugins/pdf/View.dll"'              "for one name"
    refusal_row folders-fold     'mkdir "$R/Plugins" && touch "$R/Plugins/x.dll"' "Windows takes Plugins and plugins for one name"
    refusal_row trailing-dot     'touch "$R/notes."'                            "ends in a dot or a space"
    refusal_row trailing-space   'mkdir "$R/docs " && touch "$R/docs /a.txt"'   "ends in a dot or a space"
    refusal_row device           'touch "$R/aux.txt"'                           "aux.txt is a device name"
    refusal_row device-folder    'mkdir "$R/CON" && touch "$R/CON/x.txt"'       "CON is a device name"
    refusal_row device-digit     'touch "$R/plugins/lpt1.dll"'                  "lpt1.dll is a device name"
    refusal_row device-superscript 'touch "$R/COM¹"'                            "is a device name"
    refusal_row question-mark    'touch "$R/a?b.txt"'                           "Windows does not allow"
    refusal_row pipe             'touch "$R/plugins/a|b.dll"'                   "Windows does not allow"
    refusal_row stream           'touch "$R/readme.txt:stream"'                 "Windows does not allow"
    refusal_row control          'touch "$R/$(printf "a\tb")"'                 "Windows does not allow"
    refusal_row journal          'touch "$R/.twk-journal"'                      "the updater's own"
    refusal_row journal-case     'touch "$R/.TWK-Journal"'                      "the updater's own"
    refusal_row temporary        'touch "$R/plugins/.twk-abc123"'               "the updater's own"
    refusal_row lock-folder      'mkdir "$R/.twk-lock" && touch "$R/.twk-lock/x"' "the updater's own"
    refusal_row own-folder       'mkdir "$R/.Tarnwick" && touch "$R/.Tarnwick/x"' "the updater's own"
    refusal_row out-in-release   'S=$R/site'                                    "inside the release folder"
    refusal_row package-exists   'publish "$R" --version $VERSION --base-url http://a.example --out "$S"' "exists already"
    refusal_row bad-version      'VERSION=../2.0'                               "cannot be part of a file name"
    refusal_row version-field    'VERSION="2.0;1"'                              "holds a ';'"
    refusal_row version-lines    'VERSION=$(printf "2.0\n1")'                  "holds a line break"
    refusal_row version-blank    'VERSION=" 2.0"'                               "white space around it"
    VERSION=2.0.0.001
    refusal_row product-field    'extra="--product Tarnwick;Browser"'          "holds a ';'"
    refusal_row base-url-query   'extra="--base-url https://u.example/?channel=beta"' "query or fragment"
    refusal_row delta-same       'extra="--delta-from $VERSION=$R"'             "not older than --version"
    refusal_row delta-newer      'extra="--delta-from 3.0=$R"'                  "not older than --version"
    refusal_row delta-no-version 'extra="--delta-from $R"'                      "carries no version"
    refusal_row delta-twice      'extra="--delta-from 1.0=$R --delta-from 1.0.0=$R"' "are both release 1.0.0"
    refusal_row delta-file-name  'extra="--delta-from 1\\0=$R"'               "cannot be part of a file name"
    refusal_row delta-entry-up   'python3 -c "import sys, zipfile; zipfile.ZipFile(sys.argv[1], \"w\").writestr(\"../up.dll\", b\"x\")" "$ROW/tarnwick-1.0.zip"; extra="--delta-from $ROW/tarnwick-1.0.zip"' \
        "entry ../up.dll is none the updater installs"
    refusal_row target-chars     'extra="--target win;64"'                      "is not 1 to 100 letters"
    refusal_row notes-control    'printf "a\\007b" >"$ROW/notes"; extra="--notes $ROW/notes"' "which the updater drops"
    refusal_row notes-too-long   'head -c 4001 /dev/zero | tr "\\0" a >"$ROW/notes"; extra="--notes $ROW/notes"' \
        "the offer box shows 4000"
    refusal_row notes-not-utf8   'printf "\\xff" >"$ROW/notes"; extra="--notes $ROW/notes"' "is not UTF-8"
    refusal_row critical-rollout 'extra="--critical --rollout 10"'               "takes no --rollout"
    refusal_row rollout-range    'extra="--rollout 101"'                         "not a percentage from 0 to 100"
    refusal_row rollout-local    'extra="--rollout 10 --rollout-start 2027-01-05T10:00:00"' "is not a time like"
    refusal_row rollout-days     'extra="--rollout-days 3"'                      "only for --rollout"
    if [ -z "$KEY_DIR" ]; then
        refusal_row target-unsigned 'extra="--target windows-x64/en/stable"'    "it needs --sign-key"
    fi
    if [ -n "$KEY_DIR" ]; then
        # minisign fails after the package was made: what it left must go too.
        refusal_row unusable-key 'head -c 100 /dev/urandom >"$ROW/bad.key"; extra="--sign-key $ROW/bad.key"' \
            "minisign could not sign"
        # The release's own updater must trust what signs it, and keep what the installed one trusts.
        other_key
        refusal_row updater-other-key 'fake_updater "$R/tarnwick-updater.exe" "$(other_pub)"' \
            "tarnwick-updater.exe does not carry the key $(key_id "$(test_pub)") that signs this release"
        refusal_row updater-no-key    'fake_updater "$R/bin/tarnwick-updater"' \
            "bin/tarnwick-updater carries no key: it verifies nothing"
        refusal_row updater-drops-key 'fake_updater "$R/tarnwick-updater.exe" "$(test_pub)" "$(other_pub)"
            publish "$R" --version 1.0 --base-url https://updates.example.com/tarnwick --out "$S" "${SIGNING[@]}" ||
                fail "the release before: $(cat "$ROW/publish.out")"
            fake_updater "$R/tarnwick-updater.exe" "$(test_pub)"' \
            "drops the key $(key_id "$(other_pub)")"
        refusal_row updater-chain-no-root 'publish --make-key-list "$ROW/chain" --serial 1 --release-pub "$KEY_DIR/minisign.pub" \
                --root-key "$E2E_ROOT/other.key" || fail "the key list: $(cat "$ROW/publish.out")"
            fake_updater "$R/tarnwick-updater.exe" "$(test_pub)"; extra="--keys $ROW/chain"' \
            "key list 1 is signed by no root in force"
        updater_keys_row
    fi
}

# fake_updater FILE KEY...: a program that carries these public keys among other bytes, as a build does.
fake_updater() {
    local file=$1
    shift
    mkdir -p "$(dirname "$file")"
    { head -c 3000 /dev/urandom | tr -d 'A-Za-z0-9+/='; printf '%s ' "$@"; printf '\0'; head -c 3000 /dev/urandom; } >"$file"
}
test_pub() { sed -n 2p "$KEY_DIR/minisign.pub"; }
other_key() { [ -f "$E2E_ROOT/other.key" ] || minisign -G -W -p "$E2E_ROOT/other.pub" -s "$E2E_ROOT/other.key" >/dev/null; }
other_pub() { sed -n 2p "$E2E_ROOT/other.pub"; }
key_id() { # PUB_LINE: its key id as minisign prints it
    python3 -c 'import base64, sys; print(base64.b64decode(sys.argv[1])[2:10][::-1].hex().upper())' "$1"
}

# A release whose updater carries the signing key publishes, also over one that it keeps every key of;
# one without any updater publishes with a warning.
updater_keys_row() {
    begin_row updater-keys
    R=$ROW/release S=$ROW/site
    make_release "$R"
    fake_updater "$R/tarnwick-updater.exe" "$(test_pub)"
    publish "$R" --version 1.0 --base-url https://updates.example.com/tarnwick --out "$S" "${SIGNING[@]}" ||
        fail "an updater with the key: $(cat "$ROW/publish.out")"
    ! grep -q "warning" "$ROW/publish.out" || fail "a warning with the updater in place: $(cat "$ROW/publish.out")"
    other_key
    fake_updater "$R/tarnwick-updater.exe" "$(other_pub)" "$(test_pub)"
    publish "$R" --version 2.0 --base-url https://updates.example.com/tarnwick --out "$S" "${SIGNING[@]}" ||
        fail "an updater that adds a key: $(cat "$ROW/publish.out")"
    rm "$R/tarnwick-updater.exe"
    publish "$R" --version 3.0 --base-url https://updates.example.com/tarnwick --out "$S" "${SIGNING[@]}" ||
        fail "a release without an updater: $(cat "$ROW/publish.out")"
    grep -q "warning: the release holds no tarnwick-updater program" "$ROW/publish.out" ||
        fail "no warning without an updater: $(cat "$ROW/publish.out")"
}

# --- the same release gives the same bytes, whatever its files' times and
# folder; the package holds what the updater needs.
case_reproducible() {
    begin_row reproducible
    make_release "$ROW/release"
    publish "$ROW/release" --version "$VERSION" --base-url https://updates.example.com/tarnwick \
        --out "$ROW/one" "${SIGNING[@]}" || fail "publishing failed: $(cat "$ROW/publish.out")"
    cp -R "$ROW/release" "$ROW/copy"
    find "$ROW/copy" -exec touch -h -d '2001-02-03 04:05:06' {} +
    publish "$ROW/copy" --version "$VERSION" --base-url https://updates.example.com/tarnwick \
        --out "$ROW/two" "${SIGNING[@]}" || fail "publishing the copy failed: $(cat "$ROW/publish.out")"
    diff -r "$ROW/one" "$ROW/two" >/dev/null || fail "two publications of one release differ: $(diff -r "$ROW/one" "$ROW/two")"
    cp "$ROW/one/$PACKAGE" "$ROW/first.zip"
    publish "$ROW/release" --version "$VERSION" --base-url https://updates.example.com/tarnwick \
        --out "$ROW/one" "${SIGNING[@]}" --force "the same release again" || fail "--force failed: $(cat "$ROW/publish.out")"
    cmp -s "$ROW/one/$PACKAGE" "$ROW/first.zip" || fail "the package published with --force differs"
    [ -n "$KEY_DIR" ] || [ ! -e "$ROW/one/$PACKAGE.minisig" ] || fail "an unsigned publication left a signature"
    [ -z "$KEY_DIR" ] || [ -s "$ROW/one/$PACKAGE.minisig" ] || fail "a signed publication wrote no .minisig"
    expect_eq "the answer's version" "$(sed -n 's|^ *<version>\(.*\)</version>$|\1|p' "$ROW/one/clientversion")" "$VERSION"
    [ -z "$KEY_DIR" ] || expect_trusted_comment "$ROW/one/$PACKAGE.minisig" "Tarnwick Browser" "$ROW/one/$PACKAGE"
    publish --check "$ROW/one" "${CHECKING[@]}" || fail "the check failed: $(cat "$ROW/publish.out")"

    listing "$ROW/release" >"$ROW/release.listing"
    python3 - "$ROW/one/$PACKAGE" "$ROW/release.listing" <<'EOF' || fail "the package is not as it should be"
import stat, sys, zipfile
package, expected = sys.argv[1], {}
for line in open(sys.argv[2], encoding="utf-8"):
    path, mode = line.split()[:2]
    expected[path] = int(mode, 8)
# The release's file list, which the updater keeps in the installation.
expected.update({".tarnwick/": 0o755, ".tarnwick/files": 0o644})
infos = zipfile.ZipFile(package).infolist()
names = [i.filename for i in infos]
problems = []
if names != sorted(names, key=lambda n: n.encode()):
    problems.append("entries are not in sorted order: %s" % names)
if {n: stat.S_IMODE(i.external_attr >> 16) for n, i in zip(names, infos)} != expected:
    problems.append("entries or modes differ from the release: %s" % names)
for i in infos:
    kind = stat.S_IFMT(i.external_attr >> 16)
    if i.create_system != 3 or kind != (stat.S_IFDIR if i.is_dir() else stat.S_IFREG):
        problems.append("%s is not marked as made on Unix" % i.filename)
    if not i.filename.isascii() and not i.flag_bits & 0x800:
        problems.append("%s is not flagged as UTF-8" % i.filename)
    if i.date_time != (1980, 1, 1, 0, 0, 0):
        problems.append("%s carries a date" % i.filename)
    deflated = i.compress_type == zipfile.ZIP_DEFLATED
    if deflated != (i.compress_size < i.file_size):
        problems.append("%s: %d bytes stored as %d, method %d" % (i.filename, i.file_size, i.compress_size, i.compress_type))
kinds = {i.filename: i.compress_type for i in infos}
if kinds["data/numbers.txt"] != zipfile.ZIP_DEFLATED or kinds["data/blob.bin"] != zipfile.ZIP_STORED:
    problems.append("text is not deflated or random bytes are not stored: %s" % kinds)
if problems:
    print("\n".join(problems), file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
}

# check_row NAME SPOIL EXPECTED [PUBLIC_KEY]: spoil a published site ($S) and expect --check to say so.
check_row() {
    local name=$1 spoil=$2 expected=$3
    shift 3
    begin_row "check-$name"
    S=$ROW/site
    make_release "$ROW/release"
    publish "$ROW/release" --version "$VERSION" --base-url https://updates.example.com/tarnwick \
        --out "$S" "${SIGNING[@]}" || fail "publishing failed: $(cat "$ROW/publish.out")"
    eval "$spoil"
    if publish --check "$S" "$@"; then
        fail "$name: the check passed: $(cat "$ROW/publish.out")"
    fi
    grep -qF -- "$expected" "$ROW/publish.out" || fail "$name: no '$expected' in: $(cat "$ROW/publish.out")"
}

# flip_stored_byte ZIP ENTRY [OFFSET]: changes one byte of a stored entry's data (byte 1000 unless told).
flip_stored_byte() {
    python3 - "$1" "$2" "${3:-1000}" <<'EOF'
import struct, sys, zipfile
path, name, offset = sys.argv[1], sys.argv[2], int(sys.argv[3])
info = zipfile.ZipFile(path).getinfo(name)
with open(path, "r+b") as f:
    f.seek(info.header_offset + 26)
    name_length, extra_length = struct.unpack("<HH", f.read(4))
    f.seek(info.header_offset + 30 + name_length + extra_length + offset)
    byte = f.read(1)
    f.seek(-1, 1)
    f.write(bytes([byte[0] ^ 1]))
EOF
}

case_check() {
    #         row            spoil                                                   the message names
    check_row damaged        'flip_stored_byte "$S/$PACKAGE" data/blob.bin'          "does not match its CRC"
    check_row no-zip         'echo "not a zip" >"$S/$PACKAGE"'                       "cannot be read"
    check_row other-name     'sed -i "s/$PACKAGE/other.zip/" "$S/clientversion"'     "does not end in the name of a package"
    check_row no-update      'sed -i "s/>true</>false</" "$S/clientversion"'         "not exactly true"
    check_row not-xml        'echo "<update>" >"$S/clientversion"'                   "not well-formed"
    check_row no-answer      'rm "$S/clientversion"'                                 "clientversion"
    check_row no-version     'sed -i "/<version>/d" "$S/clientversion"'              "has no <version>"
    check_row version-field  'sed -i "s|<version>.*<|<version>2.0;1<|" "$S/clientversion"' "holds a ';'"
    check_row names-fold     'add_entry "$S/$PACKAGE" Readme.txt'                     "Windows takes readme.txt and Readme.txt for one name"
    check_row file-as-folder 'add_entry "$S/$PACKAGE" readme.txt/x'                   "readme.txt is a file in one entry and a folder"
    check_row device         'add_entry "$S/$PACKAGE" plugins/NUL.dll'                "NUL.dll is a device name"
    check_row forbidden      'add_entry "$S/$PACKAGE" "plugins/a*.dll"'               "Windows does not allow"
    check_row trailing-space 'add_entry "$S/$PACKAGE" "plugins/a.dll "'               "ends in a dot or a space"
    check_row huge-answer    'head -c 1100000 /dev/zero | tr "\\0" " " >>"$S/clientversion"' "longer than 1048576 bytes"
    check_row journal        'add_entry "$S/$PACKAGE" .twk-journal'                   "entry .twk-journal: the name is the updater's own"
    check_row temporary      'add_entry "$S/$PACKAGE" plugins/.TWK-abc123'            "entry plugins/.TWK-abc123: the name is the updater's own"
    check_row own-folder     'add_entry "$S/$PACKAGE" .tarnwick/journal'              "entry .tarnwick/journal: the name is the updater's own"
    check_row unlisted       'add_entry "$S/$PACKAGE" plugins/extra.dll'              "entry plugins/extra.dll is not the file its .tarnwick/files names"
    check_row rebuilt        "rewrite_delta \"\$S/\$PACKAGE\" 'data.replace(b\"read me\", b\"READ ME\") if name == \"readme.txt\" else data'" \
        "entry readme.txt is not the file its .tarnwick/files names"
    check_row list-journal   "rewrite_delta \"\$S/\$PACKAGE\" 'data.replace(b\"\\nfile\\t\", b\"\\nfile\\t.twk-journal\\t\" + b\"0\" * 64 + b\"\\t0\\nfile\\t\", 1) if name == \".tarnwick/files\" else data'" \
        "names .twk-journal, the updater's own"
    if [ -n "$KEY_DIR" ]; then
        minisign -G -W -p "$E2E_ROOT/other.pub" -s "$E2E_ROOT/other.key" >/dev/null
        check_row other-key  ''                                          "does not verify" --public-key "$E2E_ROOT/other.pub"
        check_row altered    'flip_stored_byte "$S/$PACKAGE" data/blob.bin' "does not verify" "${CHECKING[@]}"
        check_row unsigned   'sed -i "/<signature>/,/<\/signature>/d" "$S/clientversion"' "has no <signature>" "${CHECKING[@]}"
        # Genuine signatures that name another release than the answer offers.
        check_row old-comment     'resign "Tarnwick Browser $VERSION"'     "is not of the form product=" "${CHECKING[@]}"
        check_row no-size         'resign "product=Tarnwick Browser;version=$VERSION;file=$PACKAGE;size="' \
            "is not of the form" "${CHECKING[@]}"
        check_row list-order      'resign "product=Tarnwick Browser;version=$VERSION;file=$PACKAGE;size=$(stat -c %s "$S/$PACKAGE");from=1.0;list=$(list_hash "$S/$PACKAGE")"' \
            "is not of the form" "${CHECKING[@]}"
        check_row other-list      'resign "product=Tarnwick Browser;version=$VERSION;file=$PACKAGE;size=$(stat -c %s "$S/$PACKAGE");list=$(printf %064d 0)"' \
            "is not the list its signature names" "${CHECKING[@]}"
        check_row other-version   'sed -i "s|<version>.*<|<version>2.0.0.002<|" "$S/clientversion"' \
            "differs from the answer's <version> 2.0.0.002" "${CHECKING[@]}"
        check_row other-file      'cp "$S/$PACKAGE" "$S/other.zip"; sed -i "s|/$PACKAGE<|/other.zip<|" "$S/clientversion"' \
            "file $PACKAGE is not the package the address names, other.zip" "${CHECKING[@]}"
        check_row other-product   ''  "names the product 'Tarnwick Browser', not 'Other'" "${CHECKING[@]}" --product Other
        check_row other-size      'echo >>"$S/$PACKAGE"'                   "not the signed size" "${CHECKING[@]}"
    fi
}

# --- what steers a release: its notes, a rollout or a critical flag in the
# answer, and with a key its target in every signed comment; --check reads them
# back as the updater will.
case_steering() {
    local target=windows-x64/zh_CN/stable answer
    begin_row steering
    make_release "$ROW/release"
    # One file changed since: a delta worth offering.
    cp -a "$ROW/release" "$ROW/previous"
    echo "read me 1.0" >"$ROW/previous/readme.txt"
    printf 'Tabs open faster.\r\n\r\n\t* Fixes <the> crash & more.\n' >"$ROW/notes"
    local targeting=()
    [ -n "$KEY_DIR" ] && targeting=(--target "$target")
    publish "$ROW/release" --version "$VERSION" --base-url https://updates.example.com/tarnwick --out "$ROW/site" \
        "${SIGNING[@]}" "${targeting[@]}" --delta-from "1.0.0.001=$ROW/previous" --notes "$ROW/notes" \
        --rollout 12.5 --rollout-start 2027-01-05T11:00:00+01:00 --rollout-days 7 ||
        fail "publishing failed: $(cat "$ROW/publish.out")"
    answer=$(cat "$ROW/site/clientversion")
    for element in "<notes>Tabs open faster.

	* Fixes &lt;the&gt; crash &amp; more.</notes>" "<start>2027-01-05T10:00:00Z</start>" "<share>12.5</share>" \
        "<days>7</days>"; do
        grep -qF -- "$element" <<<"$answer" || fail "no $element in the answer: $answer"
    done
    ! grep -q "<critical>" <<<"$answer" || fail "a rollout is no critical release: $answer"
    publish --check "$ROW/site" "${CHECKING[@]}" "${targeting[@]}" || fail "the check failed: $(cat "$ROW/publish.out")"
    grep -qF "rollout: 12.5% from 2027-01-05T10:00:00Z, all of them after 7 days" "$ROW/publish.out" ||
        fail "the check does not name the rollout: $(cat "$ROW/publish.out")"
    if [ -n "$KEY_DIR" ]; then
        local delta=tarnwick-$VERSION-from-1.0.0.001.zip
        expect_eq "the package's trusted comment" "$(sed -n 3p "$ROW/site/$PACKAGE.minisig")" \
            "trusted comment: product=Tarnwick Browser;version=$VERSION;file=$PACKAGE;size=$(stat -c %s "$ROW/site/$PACKAGE");target=$target;list=$(list_hash "$ROW/site/$PACKAGE")"
        expect_eq "the delta's trusted comment" "$(sed -n 3p "$ROW/site/$delta.minisig")" \
            "trusted comment: product=Tarnwick Browser;version=$VERSION;file=$delta;size=$(stat -c %s "$ROW/site/$delta");target=$target;list=$(list_hash "$ROW/site/$delta");from=1.0.0.001"
        # A build for another target, or for none, refuses the release: the check says so.
        ! publish --check "$ROW/site" "${CHECKING[@]}" --target windows-x64/en/stable ||
            fail "the check passed for another target: $(cat "$ROW/publish.out")"
        grep -qF "names the target '$target', and the build takes the target 'windows-x64/en/stable'" "$ROW/publish.out" ||
            fail "the check does not name the other target: $(cat "$ROW/publish.out")"
        ! publish --check "$ROW/site" "${CHECKING[@]}" --target "" ||
            fail "the check passed for a build without a target: $(cat "$ROW/publish.out")"
        grep -qF "and the build takes none" "$ROW/publish.out" || fail "no 'takes none' in: $(cat "$ROW/publish.out")"
    fi

    # Critical: every installation at once, and no rollout.
    publish "$ROW/release" --version "$VERSION" --base-url https://updates.example.com/tarnwick --out "$ROW/critical" \
        "${SIGNING[@]}" --critical || fail "publishing a critical release failed: $(cat "$ROW/publish.out")"
    grep -qF "<critical>true</critical>" "$ROW/critical/clientversion" || fail "no <critical> in the answer"
    ! grep -qE "<rollout>|<notes>" "$ROW/critical/clientversion" || fail "the answer holds what was not asked for"
    # A share of none: the release is held back from every installation, until the answer changes.
    publish "$ROW/release" --version "$VERSION" --base-url https://updates.example.com/tarnwick --out "$ROW/held" \
        "${SIGNING[@]}" --rollout 0 || fail "publishing a rollout of 0% failed: $(cat "$ROW/publish.out")"
    grep -qF "<share>0</share>" "$ROW/held/clientversion" || fail "no share of 0 in: $(cat "$ROW/held/clientversion")"
    # A hand-made rollout that the updater cannot read holds the release from every installation.
    sed -i "s|<start>2027-01-05T10:00:00Z<|<start>2027-01-05 10:00<|" "$ROW/site/clientversion"
    ! publish --check "$ROW/site" "${CHECKING[@]}" "${targeting[@]}" || fail "the check passed an unreadable rollout"
    grep -qF "the answer's <rollout> is unreadable" "$ROW/publish.out" || fail "no unreadable rollout in: $(cat "$ROW/publish.out")"
}

# add_entry ZIP NAME: one more small entry, as another tool might have added it.
add_entry() {
    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], "a").writestr(sys.argv[2], b"x")' "$1" "$2"
}

# resign COMMENT: the published package ($S/$PACKAGE) signed anew with this trusted comment.
resign() {
    minisign -S -s "$KEY_DIR/minisign.key" -m "$S/$PACKAGE" -t "$1" </dev/null >/dev/null
    { sed '/<signature>/,$d' "$S/clientversion"; echo "  <signature>"; cat "$S/$PACKAGE.minisig"
      echo "</signature>"; echo "</update>"; } >"$S/answer.new"
    mv "$S/answer.new" "$S/clientversion"
}

# --- a key with a password: minisign asks on the tool's own terminal and input,
# which the tool passes through; a wrong password writes nothing.
case_password() {
    begin_row password
    make_release "$ROW/release"
    printf 'pass word\npass word\n' | minisign -G -p "$ROW/key.pub" -s "$ROW/key.sec" >/dev/null 2>&1 ||
        fail "minisign cannot make a key with a password"
    printf 'wrong\n' | publish "$ROW/release" --version "$VERSION" --base-url https://updates.example.com/tarnwick \
        --out "$ROW/site" --sign-key "$ROW/key.sec" && fail "a wrong password signed: $(cat "$ROW/publish.out")"
    grep -qF "nothing was written" "$ROW/publish.out" || fail "a wrong password: $(cat "$ROW/publish.out")"
    [ ! -e "$ROW/site" ] || fail "a wrong password left $(ls -A "$ROW/site")"
    printf 'pass word\n' | publish "$ROW/release" --version "$VERSION" --base-url https://updates.example.com/tarnwick \
        --out "$ROW/site" --sign-key "$ROW/key.sec" || fail "the password did not sign: $(cat "$ROW/publish.out")"
    publish --check "$ROW/site" --public-key "$ROW/key.pub" || fail "the check failed: $(cat "$ROW/publish.out")"
    ci_signing
}

# sign_without_terminal SITE HOW ARG...: publishes with the key of case_password
# in a session of its own, without a controlling terminal.
sign_without_terminal() {
    local site=$1 how=$2
    shift 2
    setsid -w "$PUBLISH" "$ROW/release" --version "$VERSION" --base-url https://updates.example.com/tarnwick \
        --out "$site" --sign-key "$ROW/key.sec" "$how" "$@" >"$ROW/publish.out" 2>&1
}

# CI's way: the password from a file or standard input, and no terminal at all.
ci_signing() {
    local how
    printf 'wrong\n' >"$ROW/wrong.txt"
    sign_without_terminal "$ROW/ci-wrong" --password-file "$ROW/wrong.txt" </dev/null &&
        fail "a wrong password from a file signed: $(cat "$ROW/publish.out")"
    grep -qF "Wrong password" "$ROW/publish.out" || fail "a wrong password from a file: $(cat "$ROW/publish.out")"
    printf 'wrong\n' | sign_without_terminal "$ROW/ci-wrong" --password-stdin &&
        fail "a wrong password from standard input signed: $(cat "$ROW/publish.out")"
    grep -qF "Wrong password" "$ROW/publish.out" || fail "a wrong password from standard input: $(cat "$ROW/publish.out")"
    grep -qF "nothing was written" "$ROW/publish.out" || fail "a wrong password: $(cat "$ROW/publish.out")"
    [ ! -e "$ROW/ci-wrong" ] || fail "a wrong password left $(ls -A "$ROW/ci-wrong")"

    # A file as a secrets store writes it: no line break at its end.
    printf 'pass word' >"$ROW/password.txt"
    chmod 600 "$ROW/password.txt"
    sign_without_terminal "$ROW/ci-file" --password-file "$ROW/password.txt" </dev/null ||
        fail "--password-file did not sign: $(cat "$ROW/publish.out")"
    printf 'pass word\n' | sign_without_terminal "$ROW/ci-stdin" --password-stdin ||
        fail "--password-stdin did not sign: $(cat "$ROW/publish.out")"
    for how in file stdin; do
        publish --check "$ROW/ci-$how" --public-key "$ROW/key.pub" || fail "the check of $how failed: $(cat "$ROW/publish.out")"
        expect_trusted_comment "$ROW/ci-$how/$PACKAGE.minisig" "Tarnwick Browser" "$ROW/ci-$how/$PACKAGE"
    done
    cmp -s "$ROW/ci-file/$PACKAGE.minisig" "$ROW/site/$PACKAGE.minisig" ||
        fail "the password from a file signed otherwise than on the terminal's input"
}

# --- --check of a live site by its address, served by Python's http.server.
# live_row NAME SPOIL EXPECTED [ARG...]: publish into the served folder ($S),
# spoil it, and expect the check of its address to name EXPECTED; "" for a pass.
live_row() {
    local name=$1 spoil=$2 expected=$3
    shift 3
    begin_row "live-$name"
    S=$ROW/srv/tarnwick
    serve
    make_release "$ROW/release"
    publish "$ROW/release" --version "$VERSION" --base-url "http://127.0.0.1:$PORT/tarnwick" \
        --out "$S" "${SIGNING[@]}" || fail "publishing failed: $(cat "$ROW/publish.out")"
    eval "$spoil"
    if [ -z "$expected" ]; then
        publish --check "http://127.0.0.1:$PORT/tarnwick/" "$@" || fail "$name: the check failed: $(cat "$ROW/publish.out")"
        grep -q "GET /tarnwick/$PACKAGE " "$ROW/server.log" || fail "$name: the package was not fetched"
        return
    fi
    if publish --check "http://127.0.0.1:$PORT/tarnwick" "$@"; then
        fail "$name: the check passed: $(cat "$ROW/publish.out")"
    fi
    grep -qF -- "$expected" "$ROW/publish.out" || fail "$name: no '$expected' in: $(cat "$ROW/publish.out")"
}

case_live() {
    live_row good             ''                                     "" "${CHECKING[@]}"
    live_row damaged          'flip_stored_byte "$S/$PACKAGE" data/blob.bin' "does not match its CRC"
    live_row no-package       'rm "$S/$PACKAGE"'                     "HTTP 404"
    # http.server sends a folder's address without its final / on to the address with it.
    live_row redirect         'mkdir "$S/folder"; sed -i "s|/$PACKAGE<|/folder<|" "$S/clientversion"' \
        "redirects (HTTP 301)"
    live_row no-version       'sed -i "/<version>/d" "$S/clientversion"' "has no <version>"
    if [ -n "$KEY_DIR" ]; then
        live_row longer       'echo more >>"$S/$PACKAGE"'            "not the signed size" "${CHECKING[@]}"
        live_row shorter      'truncate -s -1 "$S/$PACKAGE"'         "not the signed size" "${CHECKING[@]}"
    fi
}

# --- deltas: 2.0 from 1.0 (a release folder) and from 1.1 (a signed site's
# package); 0.9 shares too little with 2.0 for a delta to be worth it.
DELTA10=tarnwick-$VERSION-from-1.0.0.001.zip
DELTA11=tarnwick-$VERSION-from-1.1.0.001.zip

# change_bytes FILE OFFSET TEXT: TEXT written over FILE at OFFSET.
change_bytes() {
    printf '%s' "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# make_delta_releases: 2.0 in $ROW/r2; 1.0 in $ROW/r10, with a file 2.0 drops and
# the large files a little different; 1.1 in $ROW/r11, with 2.0's blob and its
# private file not yet private; 0.9 in $ROW/r09, with data of its own.
make_delta_releases() {
    make_release "$ROW/r2"
    make_previous "$ROW/r10"
    make_files "$ROW/r10" plugins/pdf/old.dll="dropped in 2.0" data/
    cp "$ROW/r2/data/blob.bin" "$ROW/r10/data/blob.bin"
    change_bytes "$ROW/r10/data/blob.bin" 1000 "1.0 was here"
    change_bytes "$ROW/r10/data/blob.bin" 150000 "and here"
    seq 1 19000 >"$ROW/r10/data/numbers.txt"
    make_previous "$ROW/r11"
    make_files "$ROW/r11" profile/ profile/defaults.ini="[defaults]" data/
    cp "$ROW/r2/data/blob.bin" "$ROW/r11/data/blob.bin"
    seq 0 19990 >"$ROW/r11/data/numbers.txt"
    make_previous "$ROW/r09"
    make_files "$ROW/r09" data/
    head -c 200000 /dev/urandom >"$ROW/r09/data/blob.bin"
}

# expect_manifest DELTA OLD_DIR NEW_DIR FROM PATCHED...: the delta's manifest, made
# afresh from the two release folders: PATCHED are the files it patches, every other
# file that differs in content or mode comes whole, equal ones not at all.
expect_manifest() {
    python3 - "$@" "$VERSION" <<'EOF' || fail "the manifest of ${1##*/} is wrong"
import hashlib, os, stat, sys, zipfile
delta, old_dir, new_dir, earlier, *patched, version = sys.argv[1:]

def files(top):
    found = {}
    for folder, _, names in os.walk(top, followlinks=True):
        for name in names:
            path = os.path.join(folder, name)
            data = open(path, "rb").read()
            found[os.path.relpath(path, top)] = (hashlib.sha256(data).hexdigest(), len(data),
                                                 stat.S_IMODE(os.stat(path).st_mode))
    return found

old, new = files(old_dir), files(new_dir)
lines = []
for path in set(old) | set(new):
    if path not in new:
        lines.append((path, "remove\t" + path))
    elif path in patched:
        lines.append((path, "patch\t%s\t%s\t%s\t%d" % (path, old[path][0], *new[path][:2])))
    elif old.get(path) != new[path]:
        lines.append((path, "file\t%s\t%s\t%d" % (path, *new[path][:2])))
lines.sort(key=lambda line: line[0].encode())
expected = "tarnwick-delta\t1\nfrom\t%s\nto\t%s\n" % (earlier, version) + "".join(l + "\n" for _, l in lines)
actual = zipfile.ZipFile(delta).read(".tarnwick/delta").decode()
if actual != expected:
    sys.exit("manifest:\n%s\nexpected:\n%s" % (actual, expected))
EOF
}

# apply_delta DELTA INSTALLATION: what the updater will do, by hand: each patch
# through zstd -d --patch-from over the installed file, each whole file and folder
# unpacked with its mode, each removed file removed; hashes checked on the way.
apply_delta() {
    python3 - "$1" "$2" <<'EOF' || fail "applying ${1##*/} failed"
import hashlib, os, stat, subprocess, sys, zipfile
delta_path, inst = sys.argv[1:]
delta = zipfile.ZipFile(delta_path)
infos = {i.filename: i for i in delta.infolist()}
sha = lambda data: hashlib.sha256(data).hexdigest()
for info in delta.infolist():
    if info.is_dir() and not info.filename.startswith(".tarnwick/patch/"):
        os.makedirs(os.path.join(inst, info.filename), exist_ok=True)
        os.chmod(os.path.join(inst, info.filename), stat.S_IMODE(info.external_attr >> 16))
for line in delta.read(".tarnwick/delta").decode().split("\n")[3:-1]:
    kind, path, *rest = line.split("\t")
    target = os.path.join(inst, path)
    if kind == "remove":
        os.remove(target)
        continue
    if kind == "patch":
        assert sha(open(target, "rb").read()) == rest[0], "the installed %s is not the old one" % path
        info = infos[".tarnwick/patch/" + path]
        assert info.compress_type == zipfile.ZIP_STORED, "the patch of %s is not stored" % path
        data = subprocess.run(["zstd", "-d", "-q", "--long=31", "--patch-from=" + target, "-c"],
                              input=delta.read(info), stdout=subprocess.PIPE, check=True).stdout
    else:
        info = infos[path]
        data = delta.read(info)
    assert sha(data) == rest[-2] and len(data) == int(rest[-1]), "%s is not the new one" % path
    with open(target + ".new", "wb") as out:
        out.write(data)
    os.chmod(target + ".new", stat.S_IMODE(info.external_attr >> 16))
    os.replace(target + ".new", target)
os.makedirs(os.path.join(inst, ".tarnwick"), exist_ok=True)
with open(os.path.join(inst, ".tarnwick/files"), "wb") as out:
    out.write(delta.read(".tarnwick/files"))
EOF
}

# answer_deltas ANSWER: each <delta>'s from and address, one a line.
answer_deltas() {
    python3 -c '
import sys, xml.etree.ElementTree as T
for d in T.parse(sys.argv[1]).getroot().findall("delta"):
    print(d.findtext("from"), d.findtext("download"), "signed" if d.find("signature") is not None else "unsigned")
' "$1"
}

case_delta() {
    local signed=unsigned
    [ -z "$KEY_DIR" ] || signed=signed
    begin_row delta
    make_delta_releases
    publish "$ROW/r11" --version 1.1.0.001 --base-url https://updates.example.com/tarnwick --out "$ROW/old-site" \
        "${SIGNING[@]}" || fail "publishing 1.1 failed: $(cat "$ROW/publish.out")"
    local deltas=(--delta-from "1.0.0.001=$ROW/r10" --delta-from "$ROW/old-site/tarnwick-1.1.0.001.zip"
                  --delta-from "0.9.0.001=$ROW/r09")
    publish "$ROW/r2" --version "$VERSION" --base-url https://updates.example.com/tarnwick --out "$ROW/site" \
        "${SIGNING[@]}" "${deltas[@]}" || fail "publishing with deltas failed: $(cat "$ROW/publish.out")"
    expect_eq "the answer's deltas" "$(answer_deltas "$ROW/site/clientversion")" \
        "1.1.0.001 https://updates.example.com/tarnwick/$DELTA11 $signed
1.0.0.001 https://updates.example.com/tarnwick/$DELTA10 $signed"
    grep -qF "the delta from 0.9.0.001 would be" "$ROW/publish.out" && grep -qF "more than 70%: not written" "$ROW/publish.out" ||
        fail "the tool does not say that the delta from 0.9 is not worth it: $(cat "$ROW/publish.out")"
    [ ! -e "$ROW/site/tarnwick-$VERSION-from-0.9.0.001.zip" ] || fail "the delta from 0.9 was written"
    if [ -n "$KEY_DIR" ]; then
        expect_delta_comment "$ROW/site/$DELTA10" 1.0.0.001
        expect_delta_comment "$ROW/site/$DELTA11" 1.1.0.001
    fi
    expect_manifest "$ROW/site/$DELTA10" "$ROW/r10" "$ROW/r2" 1.0.0.001 data/blob.bin data/numbers.txt
    expect_manifest "$ROW/site/$DELTA11" "$ROW/r11" "$ROW/r2" 1.1.0.001 data/numbers.txt
    unzip -l "$ROW/site/$DELTA10" | grep -q " data/blob.bin$" && fail "the delta holds the patched blob whole"

    local from
    for from in 10 11; do
        cp -RL --preserve=mode "$ROW/r$from" "$ROW/inst$from"
        apply_delta "$ROW/site/tarnwick-$VERSION-from-1.${from#1}.0.001.zip" "$ROW/inst$from"
        expect_same_listing "1.$from updated by its delta" "$ROW/inst$from" "$ROW/r2"
        package_list "$ROW/site/$PACKAGE" | cmp -s - "$ROW/inst$from/.tarnwick/files" ||
            fail "the delta from 1.${from#1} does not bring the file list of 2.0"
    done
    [ ! -e "$ROW/inst10/plugins/pdf/old.dll" ] || fail "the file 2.0 dropped is still there after the delta"

    publish --check "$ROW/site" "${CHECKING[@]}" || fail "the check failed: $(cat "$ROW/publish.out")"
    grep -c "^manifest: " "$ROW/publish.out" | grep -qx 2 || fail "the check did not read both manifests: $(cat "$ROW/publish.out")"

    # The same releases give the same bytes, whatever the files' times.
    cp -R "$ROW/r2" "$ROW/copy"
    find "$ROW/copy" -exec touch -h -d '2001-02-03 04:05:06' {} +
    publish "$ROW/copy" --version "$VERSION" --base-url https://updates.example.com/tarnwick --out "$ROW/again" \
        "${SIGNING[@]}" "${deltas[@]}" --jobs 1 || fail "publishing again failed: $(cat "$ROW/publish.out")"
    diff -r "$ROW/site" "$ROW/again" >/dev/null || fail "two publications of the deltas differ: $(diff -r "$ROW/site" "$ROW/again")"

    # Served, and checked by its address.
    serve
    publish "$ROW/r2" --version "$VERSION" --base-url "http://127.0.0.1:$PORT/tarnwick" --out "$ROW/srv/tarnwick" \
        "${SIGNING[@]}" "${deltas[@]}" || fail "publishing the served site failed: $(cat "$ROW/publish.out")"
    publish --check "http://127.0.0.1:$PORT/tarnwick/" "${CHECKING[@]}" || fail "the live check failed: $(cat "$ROW/publish.out")"
    grep -q "GET /tarnwick/$DELTA10 " "$ROW/server.log" || fail "the live check did not fetch the delta"
}

# The updater given a site with deltas: at 1.1 it downloads only the delta from
# 1.1 and ends with the release exactly; changed by hand, it takes the whole package.
case_delta-roundtrip() {
    local row
    start_display
    for row in delta changed; do
        begin_row "delta-roundtrip-$row"
        make_delta_releases
        publish "$ROW/r11" --version 1.1.0.001 --base-url http://127.0.0.1/tarnwick --out "$ROW/old-site" ||
            fail "publishing 1.1 failed: $(cat "$ROW/publish.out")"
        cp -R "$ROW/r11/." "$ROW/inst"
        mkdir "$ROW/inst/.tarnwick"
        package_list "$ROW/old-site/tarnwick-1.1.0.001.zip" >"$ROW/inst/.tarnwick/files"
        [ "$row" = delta ] || change_bytes "$ROW/inst/data/numbers.txt" 10 "by hand"
        serve
        publish "$ROW/r2" --version "$VERSION" --base-url "http://127.0.0.1:$PORT/tarnwick" --out "$ROW/srv/tarnwick" \
            "${SIGNING[@]}" --delta-from "$ROW/old-site/tarnwick-1.1.0.001.zip" ||
            fail "publishing with a delta failed: $(cat "$ROW/publish.out")"
        write_settings "serviceUrl=http://127.0.0.1:$PORT/tarnwick" "version=1.1.0.001"

        update_to "$ROW/r2" "the installation updated from 1.1"
        package_list "$ROW/srv/tarnwick/$PACKAGE" | cmp -s - "$ROW/inst/.tarnwick/files" ||
            fail "the installation does not keep the file list of 2.0"
        grep -q "GET /tarnwick/$DELTA11 " "$ROW/server.log" || fail "the delta was not downloaded"
        if [ "$row" = delta ]; then
            ! grep -q "GET /tarnwick/$PACKAGE " "$ROW/server.log" || fail "the whole package was downloaded beside the delta"
        else
            grep -q "GET /tarnwick/$PACKAGE " "$ROW/server.log" || fail "a changed installation did not take the whole package"
        fi
    done
}

# expect_delta_comment DELTA FROM: its signature names this release and the one it starts from.
expect_delta_comment() {
    expect_eq "the delta's trusted comment" "$(sed -n 3p "$1.minisig")" \
        "trusted comment: product=Tarnwick Browser;version=$VERSION;file=${1##*/};size=$(stat -c %s "$1");list=$(list_hash "$1");from=$2"
}

# delta_check_row NAME SPOIL EXPECTED [ARG...]: a site with 2.0 and its delta from
# 1.0 ($S, $S/$DELTA10), spoiled, and --check must name EXPECTED.
delta_check_row() {
    local name=$1 spoil=$2 expected=$3
    shift 3
    begin_row "delta-check-$name"
    S=$ROW/site
    make_delta_releases
    publish "$ROW/r2" --version "$VERSION" --base-url https://updates.example.com/tarnwick --out "$S" \
        "${SIGNING[@]}" --delta-from "1.0.0.001=$ROW/r10" || fail "publishing failed: $(cat "$ROW/publish.out")"
    publish --check "$S" "$@" || fail "$name: the unspoiled site fails the check: $(cat "$ROW/publish.out")"
    eval "$spoil"
    if publish --check "$S" "$@"; then
        fail "$name: the check passed: $(cat "$ROW/publish.out")"
    fi
    grep -qF -- "$expected" "$ROW/publish.out" || fail "$name: no '$expected' in: $(cat "$ROW/publish.out")"
}

# rewrite_delta ZIP PYTHON: the zip made anew, each entry's data passed through
# PYTHON (an expression of name and data), as another tool might have changed it.
rewrite_delta() {
    python3 - "$1" "$2" <<'EOF'
import sys, zipfile
path, change = sys.argv[1], eval("lambda name, data: " + sys.argv[2])
old = zipfile.ZipFile(path)
entries = [(info, change(info.filename, old.read(info))) for info in old.infolist()]
with zipfile.ZipFile(path + ".new", "w") as new:
    for info, data in entries:
        new.writestr(info, data, info.compress_type)
EOF
    mv "$1.new" "$1"
}

# resign_delta COMMENT: the delta from 1.0 signed anew with this trusted comment.
resign_delta() {
    minisign -S -s "$KEY_DIR/minisign.key" -m "$S/$DELTA10" -t "$1" </dev/null >/dev/null
    python3 - "$S/clientversion" "$S/$DELTA10.minisig" <<'EOF'
import re, sys
answer, signature = open(sys.argv[1]).read(), open(sys.argv[2]).read()
start = answer.index("<delta>")
head, tail = answer[:start], answer[start:]
tail = re.sub(r"<signature>.*?</signature>", lambda _: "<signature>\n%s</signature>" % signature, tail, flags=re.S)
open(sys.argv[1], "w").write(head + tail)
EOF
}

case_delta-check() {
    local comment="product=Tarnwick Browser;version=$VERSION;file=$DELTA10"
    #               row            spoil                                                   the message names
    delta_check_row altered        'flip_stored_byte "$S/$DELTA10" .tarnwick/patch/data/numbers.txt 20' \
        "does not match its CRC" "${CHECKING[@]}"
    delta_check_row other-from     'sed -i "s|<from>1.0.0.001<|<from>1.0.0.002<|" "$S/clientversion"' \
        "its manifest is from 1.0.0.001, not 1.0.0.002"
    delta_check_row not-older      'sed -i "s|<from>1.0.0.001<|<from>$VERSION<|" "$S/clientversion"' \
        "is not older than the answer's <version>"
    delta_check_row no-delta       'rm "$S/$DELTA10"'                                        "does not end in the name of a delta"
    delta_check_row whole-hash     "rewrite_delta \"\$S/\$DELTA10\" 'data.replace(b\"read me 2.0\", b\"read me 2.1\") if name == \"readme.txt\" else data'" \
        "readme.txt is 11 bytes of SHA-256"
    delta_check_row unlisted       'add_entry "$S/$DELTA10" plugins/extra.dll'               "entry plugins/extra.dll is not in its manifest"
    delta_check_row removes-journal "rewrite_delta \"\$S/\$DELTA10\" 'data + b\"remove\\t.twk-journal\\n\" if name == \".tarnwick/delta\" else data'" \
        "the path is the updater's own"
    delta_check_row not-zstd       "rewrite_delta \"\$S/\$DELTA10\" 'b\"not a frame\" + data if name == \".tarnwick/patch/data/blob.bin\" else data'" \
        "is not a zstd frame"
    if [ -n "$KEY_DIR" ]; then
        delta_check_row altered-signed 'flip_stored_byte "$S/$DELTA10" .tarnwick/patch/data/numbers.txt 20' \
            "does not verify" "${CHECKING[@]}"
        delta_check_row signed-from    'resign_delta "$comment;size=$(stat -c %s "$S/$DELTA10");from=1.1.0.001"' \
            "from=1.1.0.001 is not the <delta>'s <from> 1.0.0.001" "${CHECKING[@]}"
        delta_check_row no-from        'resign_delta "$comment;size=$(stat -c %s "$S/$DELTA10")"' \
            "is not of the form product=...;version=...;file=...;size=...;from=..." "${CHECKING[@]}"
        delta_check_row unsigned-delta 'sed -i "/<delta>/,/<\/delta>/{/<signature>/,/<\/signature>/d}" "$S/clientversion"' \
            "has no <signature>" "${CHECKING[@]}"
    fi
}

# --- guards: what is live is not replaced by an unsigned answer over a signed
# one, an older or equal version, another product or base address, unless
# --force REASON, which is logged; --dry-run changes nothing.

# site_state DIR: every file of DIR with its checksum, or "none".
site_state() {
    [ -d "$1" ] || { echo none; return; }
    (cd "$1" && find . -type f | LC_ALL=C sort | while read -r f; do echo "$f $(sha256sum <"$f" | cut -c1-16)"; done)
}

# guard_row NAME LIVE EXPECTED ARG...: a site ($S) where 2.0 is live as LIVE
# (publishing arguments), then publishing with ARG must name EXPECTED, write
# nothing, and with --force publish and log the reason.
guard_row() {
    local name=$1 live=$2 expected=$3 before
    shift 3
    begin_row "guard-$name"
    S=$ROW/site
    make_release "$ROW/release"
    make_release "$ROW/next"
    printf 'changed' >"$ROW/next/readme.txt"
    eval "publish \"\$ROW/release\" --version $VERSION --out \"\$S\" $live" ||
        fail "$name: publishing the live answer failed: $(cat "$ROW/publish.out")"
    before=$(site_state "$S")
    if publish "$ROW/next" --out "$S" "$@"; then
        fail "$name: the tool replaced the live answer: $(cat "$ROW/publish.out")"
    fi
    grep -qF -- "$expected" "$ROW/publish.out" || fail "$name: no '$expected' in: $(cat "$ROW/publish.out")"
    grep -qF "nothing was written" "$ROW/publish.out" || fail "$name: the refusal does not say that nothing was written"
    expect_eq "$name: the site" "$(site_state "$S")" "$before"
    # A dry run of the same says what it would do, and does nothing either.
    publish "$ROW/next" --out "$S" "$@" --dry-run --force "a rehearsal" || fail "$name: the dry run failed: $(cat "$ROW/publish.out")"
    grep -qF "would write: $S/clientversion" "$ROW/publish.out" && grep -qF "would replace: $S/clientversion" "$ROW/publish.out" ||
        fail "$name: the dry run does not say what it would write and replace: $(cat "$ROW/publish.out")"
    expect_eq "$name: the site after a dry run" "$(site_state "$S")" "$before"
    publish "$ROW/next" --out "$S" "$@" --force "rolling back the 2.0 of $name" ||
        fail "$name: --force did not publish: $(cat "$ROW/publish.out")"
    grep -qF -- "$expected" "$ROW/publish.out" || fail "$name: --force does not say what it overrode: $(cat "$ROW/publish.out")"
    grep -qF "forced (rolling back the 2.0 of $name): " "$S/.tarnwick-publish.log" ||
        fail "$name: the reason is not logged: $(cat "$S/.tarnwick-publish.log" 2>&1)"
    grep -qF "read me" "$S/clientversion" && fail "$name: the log went into the answer"
    publish --check "$S" ${check_extra:-} || fail "$name: the forced site fails the check: $(cat "$ROW/publish.out")"
    unset check_extra
}

case_guards() {
    local base=(--base-url https://updates.example.com/tarnwick)
    #         row             live as                                   the message names                      publishing
    guard_row same-version    "${base[*]} ${SIGNING[*]}"                "offers $VERSION; 2.0.0.1 is the same version" \
        --version 2.0.0.1 "${base[@]}" "${SIGNING[@]}"
    guard_row older           "${base[*]} ${SIGNING[*]}"                "offers $VERSION; 1.9.0.001 is older" \
        --version 1.9.0.001 "${base[@]}" "${SIGNING[@]}"
    guard_row other-base      "${base[*]} ${SIGNING[*]}"                "another base address" \
        --version 2.1.0.001 --base-url https://cdn.example.com/tarnwick "${SIGNING[@]}"
    guard_row to-relative     "${base[*]} ${SIGNING[*]}"                "give --site with the address" \
        --version 2.1.0.001 --relative "${SIGNING[@]}"
    if [ -n "$KEY_DIR" ]; then
        guard_row unsigned    "${base[*]} ${SIGNING[*]}"                "offers a signed release; this one is unsigned" \
            --version 2.1.0.001 "${base[@]}"
        check_extra="--product Other" guard_row other-product "${base[*]} ${SIGNING[*]}"              "offers the product 'Tarnwick Browser', not 'Other'" \
            --version 2.1.0.001 "${base[@]}" "${SIGNING[@]}" --product Other
    fi

    # A newer release over the live one needs no force, and logs nothing.
    begin_row guard-newer
    make_release "$ROW/release"
    publish "$ROW/release" --version "$VERSION" --relative --out "$ROW/site" "${SIGNING[@]}" ||
        fail "publishing 2.0 failed: $(cat "$ROW/publish.out")"
    publish "$ROW/release" --version 2.1.0.001 --relative --out "$ROW/site" "${SIGNING[@]}" ||
        fail "publishing 2.1 over 2.0 failed: $(cat "$ROW/publish.out")"
    [ ! -e "$ROW/site/.tarnwick-publish.log" ] || fail "an ordinary publication logged a force"
    publish --check "$ROW/site" || fail "the check failed: $(cat "$ROW/publish.out")"
    grep -qF "not checked: whether the signatures are the publisher's (no --public-key)" "$ROW/publish.out" ||
        fail "--check without --public-key does not say what it did not check: $(cat "$ROW/publish.out")"

    # The live answer read by its address: an older one is refused against it, even
    # into an empty folder, and an absolute answer there resolves a relative one.
    begin_row guard-site
    make_release "$ROW/release"
    serve
    publish "$ROW/release" --version "$VERSION" --base-url "http://127.0.0.1:$PORT/tarnwick" --out "$ROW/srv/tarnwick" \
        "${SIGNING[@]}" || fail "publishing the served site failed: $(cat "$ROW/publish.out")"
    publish "$ROW/release" --version 1.9.0.001 --relative --out "$ROW/empty" --site "http://127.0.0.1:$PORT/tarnwick" \
        "${SIGNING[@]}" && fail "an older release was published over the served one: $(cat "$ROW/publish.out")"
    grep -qF "http://127.0.0.1:$PORT/tarnwick/clientversion offers $VERSION; 1.9.0.001 is older" "$ROW/publish.out" ||
        fail "the refusal does not name the served answer: $(cat "$ROW/publish.out")"
    [ ! -e "$ROW/empty" ] || fail "the refused publication made its folder"
    publish "$ROW/release" --version 2.1.0.001 --relative --out "$ROW/srv/tarnwick" --site "http://127.0.0.1:$PORT/tarnwick/" \
        "${SIGNING[@]}" || fail "relative addresses where the absolute ones pointed were refused: $(cat "$ROW/publish.out")"
    publish "$ROW/release" --version 2.2.0.001 --relative --out "$ROW/other" --site "http://127.0.0.1:$PORT/nothing-here" \
        "${SIGNING[@]}" || fail "a site with no answer yet was refused: $(cat "$ROW/publish.out")"
}

# --- relative addresses: a site published and checked in a staging folder,
# promoted by copying it elsewhere, where the real updater takes its delta.
case_relative() {
    local signed=unsigned
    [ -z "$KEY_DIR" ] || signed=signed
    start_display
    begin_row relative
    make_delta_releases
    publish "$ROW/r11" --version 1.1.0.001 --relative --out "$ROW/stage" "${SIGNING[@]}" ||
        fail "publishing 1.1 failed: $(cat "$ROW/publish.out")"
    publish "$ROW/r2" --version "$VERSION" --relative --out "$ROW/stage" "${SIGNING[@]}" --deltas 1 ||
        fail "publishing 2.0 failed: $(cat "$ROW/publish.out")"
    expect_eq "the answer's deltas" "$(answer_deltas "$ROW/stage/clientversion")" \
        "1.1.0.001 $DELTA11 $signed"
    grep -qF "<download>$PACKAGE</download>" "$ROW/stage/clientversion" || fail "the address is not relative: $(cat "$ROW/stage/clientversion")"
    publish --check "$ROW/stage" "${CHECKING[@]}" || fail "the check of the staged site failed: $(cat "$ROW/publish.out")"
    cp -R "$ROW/r11/." "$ROW/inst"
    mkdir "$ROW/inst/.tarnwick"
    package_list "$ROW/stage/tarnwick-1.1.0.001.zip" >"$ROW/inst/.tarnwick/files"
    mkdir -p "$ROW/srv/live"
    cp -R "$ROW/stage" "$ROW/srv/live/tarnwick"
    serve
    publish --check "http://127.0.0.1:$PORT/live/tarnwick/" "${CHECKING[@]}" ||
        fail "the check of the promoted site failed: $(cat "$ROW/publish.out")"
    write_settings "serviceUrl=http://127.0.0.1:$PORT/live/tarnwick" "version=1.1.0.001"
    local checked
    checked=$(wc -l <"$ROW/server.log")
    update_to "$ROW/r2" "the installation updated from the promoted site"
    tail -n +"$((checked + 1))" "$ROW/server.log" >"$ROW/updater-requests.log"
    grep -q "GET /live/tarnwick/$DELTA11 " "$ROW/updater-requests.log" || fail "the delta was not downloaded from the promoted site"
    ! grep -q "GET /live/tarnwick/$PACKAGE " "$ROW/updater-requests.log" || fail "the whole package was downloaded beside the delta"
}

# --- deltas managed: --deltas N from the site's own packages, the deltas the new
# answer drops named, --keep N pruning once the answer is in place.
case_manage() {
    begin_row manage
    S=$ROW/site
    make_delta_releases
    cp -R "$ROW/r2" "$ROW/r12"
    seq 5 19995 >"$ROW/r12/data/numbers.txt"
    local base=(--base-url https://updates.example.com/tarnwick)
    publish "$ROW/r10" --version 1.0.0.001 "${base[@]}" --out "$S" "${SIGNING[@]}" || fail "1.0: $(cat "$ROW/publish.out")"
    publish "$ROW/r11" --version 1.1.0.001 "${base[@]}" --out "$S" "${SIGNING[@]}" --deltas 2 || fail "1.1: $(cat "$ROW/publish.out")"
    grep -qF "the site holds 1 earlier release" "$ROW/publish.out" || fail "--deltas 2 with one release does not say so: $(cat "$ROW/publish.out")"
    publish "$ROW/r12" --version 1.2.0.001 "${base[@]}" --out "$S" "${SIGNING[@]}" --deltas 2 || fail "1.2: $(cat "$ROW/publish.out")"
    expect_eq "the deltas of 1.2" "$(answer_deltas "$S/clientversion" | cut -d' ' -f1)" "1.1.0.001
1.0.0.001"
    publish "$ROW/r2" --version "$VERSION" "${base[@]}" --out "$S" "${SIGNING[@]}" --deltas 1 --keep 2 --dry-run ||
        fail "the dry run failed: $(cat "$ROW/publish.out")"
    grep -qF "would prune: $S/tarnwick-1.0.0.001.zip" "$ROW/publish.out" || fail "the dry run names no prune: $(cat "$ROW/publish.out")"
    [ -e "$S/tarnwick-1.0.0.001.zip" ] || fail "the dry run pruned"
    publish "$ROW/r2" --version "$VERSION" "${base[@]}" --out "$S" "${SIGNING[@]}" --deltas 1 --keep 2 ||
        fail "2.0: $(cat "$ROW/publish.out")"
    expect_eq "the deltas of 2.0" "$(answer_deltas "$S/clientversion" | cut -d' ' -f1)" "1.2.0.001"
    local from
    for from in 1.1.0.001 1.0.0.001; do
        grep -qF "the live answer offers a delta from $from, the new one does not: users of $from download the whole package" \
            "$ROW/publish.out" || fail "the delta from $from that 2.0 drops is not named: $(cat "$ROW/publish.out")"
    done
    grep -q "offers a delta from 1.2.0.001" "$ROW/publish.out" && fail "a delta still offered is named as dropped"
    local kept="tarnwick-1.2.0.001.zip tarnwick-$VERSION-from-1.2.0.001.zip $PACKAGE"
    [ -z "$KEY_DIR" ] || kept="tarnwick-1.2.0.001.zip tarnwick-1.2.0.001.zip.minisig tarnwick-$VERSION-from-1.2.0.001.zip tarnwick-$VERSION-from-1.2.0.001.zip.minisig $PACKAGE $PACKAGE.minisig"
    expect_eq "the site after --keep 2" "$(cd "$S" && ls | grep -v '^clientversion$' | LC_ALL=C sort | xargs)" \
        "$(echo "$kept" | tr ' ' '\n' | LC_ALL=C sort | xargs)"
    publish --check "$S" "${CHECKING[@]}" || fail "the pruned site fails the check: $(cat "$ROW/publish.out")"
}

# --- the upload through rclone to a WebDAV server (rclone's own, behind nginx,
# which logs each request with its Cache-Control): packages first, the answer last.

# serve_webdav: rclone serve webdav for $ROW/dav, behind nginx on PORT; requests
# land in $ROW/dav.log as "METHOD PATH STATUS CACHE-CONTROL"; rclone's remote "test" names it.
serve_webdav() {
    local conf=$ROW/nginx/nginx.conf user="" dav_port
    mkdir -p "$ROW/nginx" "$ROW/dav"
    dav_port=$(free_port)
    timeout -k 5 "$LIFETIME" rclone serve webdav "$ROW/dav" --addr "127.0.0.1:$dav_port" >"$ROW/rclone-serve.log" 2>&1 &
    _row_pids+=($!)
    PORT=$(free_port)
    [ "$(id -u)" -ne 0 ] || user="user $(id -un) $(id -gn);"
    cat >"$conf" <<EOF
$user
daemon off;
worker_processes 1;
pid $ROW/nginx/nginx.pid;
error_log $ROW/nginx/error.log;
events { worker_connections 64; }
http {
    log_format order '\$request_method \$uri \$status "\$http_cache_control"';
    access_log $ROW/dav.log order;
    client_body_temp_path $ROW/nginx/body;
    proxy_temp_path $ROW/nginx/proxy;
    fastcgi_temp_path $ROW/nginx/fastcgi;
    uwsgi_temp_path $ROW/nginx/uwsgi;
    scgi_temp_path $ROW/nginx/scgi;
    client_max_body_size 0;
    server {
        listen 127.0.0.1:$PORT;
        location / { proxy_pass http://127.0.0.1:$dav_port; proxy_request_buffering off; }
    }
}
EOF
    timeout -k 5 "$LIFETIME" nginx -p "$ROW/nginx" -e "$ROW/nginx/error.log" -c "$conf" 2>>"$ROW/nginx/error.log" &
    NGINX_PID=$!
    _row_pids+=("$NGINX_PID")
    wait_until "nginx" nginx_answers
    wait_until "rclone's WebDAV server" curl -sf -o /dev/null "http://127.0.0.1:$dav_port/"
    export RCLONE_CONFIG=$ROW/rclone.conf
    printf '[test]\ntype = webdav\nurl = http://127.0.0.1:%s/\nvendor = other\n' "$PORT" >"$RCLONE_CONFIG"
}

# logged_since LINE PATTERN: nginx logs a request once it has answered it; poll until it has.
logged_since() {
    wait_until "$2 in the server's log" in_log_since "$1" "$2"
}
in_log_since() { tail -n +"$(($1 + 1))" "$ROW/dav.log" | grep -q "$2"; }

# puts_since LINE: the PUTs logged after that many lines: "PATH CACHE-CONTROL", in order.
puts_since() {
    tail -n +"$(($1 + 1))" "$ROW/dav.log" | awk '$1 == "PUT" && $3 ~ /^2/ { print $2, substr($0, index($0, "\"")) }'
}

case_upload() {
    local lines immutable='"public, max-age=31536000, immutable"'
    begin_row upload
    make_delta_releases
    serve_webdav
    publish "$ROW/r11" --version 1.1.0.001 --relative --out "$ROW/site" "${SIGNING[@]}" --upload test:tarnwick ||
        fail "publishing 1.1 with --upload failed: $(cat "$ROW/publish.out")"
    lines=$(wc -l <"$ROW/dav.log")
    publish "$ROW/r2" --version "$VERSION" --relative --out "$ROW/site" "${SIGNING[@]}" --deltas 1 --keep 1 --upload test:tarnwick ||
        fail "publishing 2.0 with --upload failed: $(cat "$ROW/publish.out")"
    logged_since "$lines" "^DELETE /tarnwick/tarnwick-1.1.0.001.zip 2"
    local expected="/tarnwick/$DELTA11 $immutable
/tarnwick/$PACKAGE $immutable
/tarnwick/clientversion \"no-cache\""
    if [ -n "$KEY_DIR" ]; then
        expected="/tarnwick/$DELTA11 $immutable
/tarnwick/$DELTA11.minisig $immutable
/tarnwick/$PACKAGE $immutable
/tarnwick/$PACKAGE.minisig $immutable
/tarnwick/clientversion \"no-cache\""
    fi
    # rclone sends the packages side by side: their order among themselves is its own.
    expect_eq "the uploads of 2.0, packages first" "$(puts_since "$lines" | head -n -1 | LC_ALL=C sort)
$(puts_since "$lines" | tail -n 1)" "$expected"
    # --keep 1 once the answer is up: 1.1's package goes, here and there.
    expect_eq "the remote after --keep 1" "$(cd "$ROW/dav/tarnwick" && ls | xargs)" "$(cd "$ROW/site" && ls | xargs)"
    [ ! -e "$ROW/dav/tarnwick/tarnwick-1.1.0.001.zip" ] || fail "1.1's package is still on the remote"
    publish --check "http://127.0.0.1:$PORT/tarnwick/" "${CHECKING[@]}" || fail "the uploaded site fails the check: $(cat "$ROW/publish.out")"

    # The remote's answer is live: an older release is refused against it, and nothing goes up.
    lines=$(wc -l <"$ROW/dav.log")
    publish "$ROW/r11" --version 1.5.0.001 --relative --out "$ROW/other" "${SIGNING[@]}" --upload test:tarnwick &&
        fail "an older release was uploaded over the live one: $(cat "$ROW/publish.out")"
    grep -qF "test:tarnwick/clientversion offers $VERSION; 1.5.0.001 is older" "$ROW/publish.out" ||
        fail "the refusal does not name the remote's answer: $(cat "$ROW/publish.out")"
    expect_eq "uploads of the refused release" "$(puts_since "$lines")" ""

    # A staged site promoted as it is.
    lines=$(wc -l <"$ROW/dav.log")
    publish --upload test:live --out "$ROW/site" || fail "uploading the staged site failed: $(cat "$ROW/publish.out")"
    logged_since "$lines" "^PUT /live/clientversion 2"
    expect_eq "the promoted site's last upload" "$(puts_since "$lines" | tail -n 1)" '/live/clientversion "no-cache"'
    publish --check "http://127.0.0.1:$PORT/live/" "${CHECKING[@]}" || fail "the promoted site fails the check: $(cat "$ROW/publish.out")"
}

# --- a build with a freshness key: the tool's statement lets it update; a refreshed one says
# "No update."; the statement before it, served again, is refused.
case_freshness() {
    local site win fresh steering
    [ -n "$FRESH_DIR" ] || fail "the freshness case needs the freshness key's folder"
    fresh=(--freshness-key "$FRESH_DIR/minisign.key")
    start_display
    begin_row freshness
    site=$ROW/srv/tarnwick
    make_previous "$ROW/r1"
    make_release "$ROW/r2"
    cp -R "$ROW/r1/." "$ROW/inst"
    serve
    printf 'Tabs open faster.' >"$ROW/notes.txt"
    publish "$ROW/r2" --version "$VERSION" --base-url "http://127.0.0.1:$PORT/tarnwick" --out "$site" \
        "${SIGNING[@]}" "${fresh[@]}" --notes "$ROW/notes.txt" --critical ||
        fail "publishing failed: $(cat "$ROW/publish.out")"
    # The statement signs the notes and the critical flag, which an updater with the freshness key obeys.
    steering=";notes=$(sha256sum "$ROW/notes.txt" | cut -d' ' -f1);critical=true"
    grep -q "^trusted comment: tarnwick-statement=1;.*$steering" "$site/clientversion" ||
        fail "the statement does not sign the notes and the critical flag: $(grep 'trusted comment' "$site/clientversion")"
    publish --check "$site" "${CHECKING[@]}" --freshness-public-key "$FRESH_DIR/minisign.pub" ||
        fail "the check failed: $(cat "$ROW/publish.out")"
    grep -q "^statement: serial [0-9]*, expires 20[0-9-]*T[0-9:]*Z, latest $VERSION$" "$ROW/publish.out" ||
        fail "the check does not show the statement: $(cat "$ROW/publish.out")"
    cp "$site/clientversion" "$ROW/answer-before"
    write_settings "serviceUrl=http://127.0.0.1:$PORT/tarnwick" "version=1.1.0.001"
    update_to "$ROW/r2" "the updated installation"

    publish --refresh "$site" "${fresh[@]}" || fail "the refresh failed: $(cat "$ROW/publish.out")"
    grep -q "statement serial" "$ROW/publish.out" || fail "the refresh says nothing: $(cat "$ROW/publish.out")"
    grep -q "^trusted comment: tarnwick-statement=1;.*$steering" "$site/clientversion" ||
        fail "the refreshed statement dropped the notes or the critical flag"
    run_updater_without_update

    cp "$ROW/answer-before" "$site/clientversion"
    start_updater
    wait_until "the older statement refused" grep -q "end: Failed: StatementRolledBack" "$HOME/tarnwick/update.log"
    win=$(wait_window "$WINDOW_TITLE")
    click_window_button "$win"
    expect_exit 0
    expect_same_listing "the installation after the refusal" "$ROW/inst" "$ROW/r2"
}

# --- a build with a root key: a key list signed by the root replaces the built-in release key;
# the list is kept, so a release signed by the key it revoked is refused, also without a list.
case_keys() {
    local site win
    [ -n "$FRESH_DIR" ] || fail "the keys case needs the root key's folder"
    start_display
    begin_row keys
    site=$ROW/srv/tarnwick
    minisign -G -W -p "$ROW/new.pub" -s "$ROW/new.key" >/dev/null
    publish --make-key-list "$ROW/chain" --serial 1 --release-pub "$ROW/new.pub" --root-key "$FRESH_DIR/minisign.key" ||
        fail "making the key list failed: $(cat "$ROW/publish.out")"
    make_previous "$ROW/r1"
    make_release "$ROW/r2"
    cp -R "$ROW/r1/." "$ROW/inst"
    serve
    publish "$ROW/r2" --version "$VERSION" --base-url "http://127.0.0.1:$PORT/tarnwick" --out "$site" \
        --sign-key "$ROW/new.key" --keys "$ROW/chain" || fail "publishing failed: $(cat "$ROW/publish.out")"
    publish --check "$site" --public-key "$ROW/new.pub" --root-public-key "$FRESH_DIR/minisign.pub" ||
        fail "the check failed: $(cat "$ROW/publish.out")"
    grep -q "^keys: list 1, 1 release, 0 freshness keys$" "$ROW/publish.out" ||
        fail "the check does not show the key list: $(cat "$ROW/publish.out")"
    write_settings "serviceUrl=http://127.0.0.1:$PORT/tarnwick" "version=1.1.0.001"
    update_to "$ROW/r2" "the update signed by the listed key"

    # The revoked key signs 3.0; the answer carries no list: the stored one still holds.
    make_release "$ROW/r3"
    publish "$ROW/r3" --version 3.0 --base-url "http://127.0.0.1:$PORT/tarnwick" --out "$site" "${SIGNING[@]}" ||
        fail "publishing 3.0 failed: $(cat "$ROW/publish.out")"
    start_updater
    wait_until "the revoked key refused" grep -q "end: Failed: SignatureRefused reason=UnknownKey" "$HOME/tarnwick/update.log"
    win=$(wait_window "$WINDOW_TITLE")
    click_window_button "$win"
    expect_exit 0
    expect_same_listing "the installation after the refusal" "$ROW/inst" "$ROW/r2"
}

"case_$CASE"
echo "PASS: $CASE"
