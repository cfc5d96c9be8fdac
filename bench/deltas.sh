# Deltas of real releases of large programs, sourced by tools/bench: Debian's
# packages of two releases of OpenJDK and of LibreOffice, unpacked into folders
# that serve as release folders. Needs from its caller: $cache (kept between
# runs), $work, $res, the pids array, wait_for, $repo (the source tree) and $bin (the build).
#
# Reusable on its own: delta_release NAME old|new gives a release folder,
# serve_throttled ROOT [MBIT] a server at 20 Mbit/s ($throttled_url), and
# delta_site NAME a site under it (full package, delta, clientversion) whose
# installation of the old release delta_installation NAME DIR makes.

delta_names=(openjdk libreoffice)
declare -A delta_deb=([openjdk]=openjdk-17-jre-headless [libreoffice]=libreoffice-core)
declare -A delta_deb_old=([openjdk]=17.0.19+10-1~deb12u2 [libreoffice]=4:7.4.7-1+deb12u13)
declare -A delta_deb_new=([openjdk]=17.0.21.1+2-1~deb12u1 [libreoffice]=4:7.4.7-1+deb12u14)
# The releases' versions as the updater compares them.
declare -A delta_version_old=([openjdk]=17.0.19.10 [libreoffice]=7.4.7.13)
declare -A delta_version_new=([openjdk]=17.0.21.1 [libreoffice]=7.4.7.14)
declare -A delta_goal=([openjdk]=10 [libreoffice]=18)
publisher=$repo/tools/tarnwick-publish

# delta_release NAME old|new: the release folder (cached), printed.
delta_release() {
    local name=$1 which=$2 version deb folder=$cache/deltas/$1-$2
    if [ "$which" = old ]; then version=${delta_deb_old[$name]}; else version=${delta_deb_new[$name]}; fi
    if [ ! -f "$folder.done" ] || [ "$(cat "$folder.done")" != "${delta_deb[$name]}=$version links-to-files" ]; then
        mkdir -p "$cache/deltas/debian"
        deb=$(ls "$cache/deltas/debian/${delta_deb[$name]}_${version/:/%3a}_"*.deb 2>/dev/null | head -1)
        if [ -z "$deb" ]; then
            echo "tools/bench: downloading ${delta_deb[$name]}=$version" >&2
            (cd "$cache/deltas/debian" && apt-get download -q "${delta_deb[$name]}=$version" >/dev/null 2>&1)
            deb=$(ls "$cache/deltas/debian/${delta_deb[$name]}_${version/:/%3a}_"*.deb | head -1)
        fi
        rm -rf "$folder" "$folder.done"
        dpkg-deb -x "$deb" "$folder"
        # The packages link into the system (/etc, /usr/share), which no release folder
        # does, and link folders under a second name (java-1.17.0-openjdk-amd64), which
        # a package would hold twice: such links go, links to files stay.
        find "$folder" -type l -print0 | while IFS= read -r -d '' link; do
            target=$(realpath -m -- "$link")
            case $target in
                "$folder"/*) [ -f "$target" ] || rm -- "$link" ;;
                *) rm -- "$link" ;;
            esac
        done
        echo "${delta_deb[$name]}=$version links-to-files" >"$folder.done"
    fi
    echo "$folder"
}

# delta_installation NAME DIR: the old release installed in DIR as its full package leaves it.
delta_installation() {
    local old
    old=$(delta_release "$1" old)
    rm -rf "$2"
    cp -RL --preserve=mode "$old" "$2"
    mkdir -p "$2/.tarnwick"
    (cd "$old" && find -L . -type f -printf '%P\n' | LC_ALL=C sort) >"$2/.tarnwick/files"
}

# serve_throttled ROOT [MBIT]: ROOT served over one line of MBIT Mbit/s (20), by the tests'
# server; sets throttled_url.
serve_throttled() {
    mkdir -p "$1"
    "$bin/tests/support/tarnwick-test-server" --folder "$1" --rate $(("${2:-20}" * 1000000 / 8)) --lifetime 3600 \
        >"$work/throttle.out" 2>"$work/throttle.log" &
    pids+=($!)
    wait_for 100 grep -q ' port [0-9]' "$work/throttle.out"
    throttled_url=http://127.0.0.1:$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/throttle.out" | head -1)
}

# now: seconds since the epoch, to the nanosecond.
now() { date +%s.%N; }

# delta_site NAME: the new release published under the throttled server's root
# ($throttle_root/NAME) with its delta from the old one; the seconds it took and
# the sizes go to $res/delta-NAME.txt.
delta_site() {
    local name=$1 old new site=$throttle_root/$1 start end
    old=$(delta_release "$name" old)
    new=$(delta_release "$name" new)
    rm -rf "$site"
    start=$(now)
    "$publisher" "$new" --version "${delta_version_new[$name]}" --base-url "$throttled_url/$name" --out "$site" \
        --delta-from "${delta_version_old[$name]}=$old" >"$work/publish-$name.out"
    end=$(now)
    {
        echo "name=$name"
        echo "deb_old=${delta_deb[$name]}=${delta_deb_old[$name]}"
        echo "deb_new=${delta_deb[$name]}=${delta_deb_new[$name]}"
        echo "release_bytes=$(du -sbL "$new" | cut -f1)"
        echo "release_files=$(find -L "$new" -type f | wc -l)"
        echo "package=tarnwick-${delta_version_new[$name]}.zip"
        echo "delta=tarnwick-${delta_version_new[$name]}-from-${delta_version_old[$name]}.zip"
        echo "package_bytes=$(stat -c %s "$site/tarnwick-${delta_version_new[$name]}.zip")"
        echo "delta_bytes=$(stat -c %s "$site/tarnwick-${delta_version_new[$name]}-from-${delta_version_old[$name]}.zip")"
        echo "publish_seconds=$(awk "BEGIN { print $end - $start }")"
        echo "goal_percent=${delta_goal[$name]}"
        sed -n 's/.*: from .*, \([0-9]*\) patched, \([0-9]*\) whole, \([0-9]*\) removed.*/patched=\1\nwhole=\2\nremoved=\3/p' \
            "$work/publish-$name.out"
    } >"$res/delta-$name.txt"
    "$publisher" --check "$site" >/dev/null
}

# delta_largest_patch NAME: the patch of the delta's largest file applied with zstd -d
# over the old file, as the updater will: seconds, peak memory and the window it needed.
delta_largest_patch() {
    local name=$1 site=$throttle_root/$1 delta path out=$work/patched
    delta=$site/tarnwick-${delta_version_new[$name]}-from-${delta_version_old[$name]}.zip
    path=.tarnwick/patch/$(unzip -p "$delta" .tarnwick/delta | awk -F '\t' '$1 == "patch"' | sort -t "$(printf '\t')" -k5,5n |
        tail -1 | cut -f2)
    unzip -p "$delta" "$path" >"$work/largest.zst"
    /usr/bin/time -v -o "$work/largest.time" zstd -d -q -f --long=31 \
        --patch-from="$(delta_release "$name" old)/${path#.tarnwick/patch/}" "$work/largest.zst" -o "$out"
    cmp "$out" "$(delta_release "$name" new)/${path#.tarnwick/patch/}"
    {
        echo "largest_patch=${path#.tarnwick/patch/}"
        echo "largest_patch_bytes=$(stat -c %s "$work/largest.zst")"
        echo "largest_new_bytes=$(stat -c %s "$out")"
        echo "largest_window=$(zstd -lv "$work/largest.zst" 2>/dev/null | sed -n 's/^Window Size: .*(\([0-9]*\) B)/\1/p')"
        echo "largest_apply_seconds=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/largest.time" |
            awk -F: '{ print ($1 * 60) + $2 }')"
        echo "largest_apply_kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/largest.time")"
    } >>"$res/delta-$name.txt"
    rm -f "$out" "$work/largest.zst"
}

# curl_through_throttle URL RUN_FILE: one download's seconds, appended to RUN_FILE.
curl_through_throttle() {
    curl -s -f -o "$work/throttled.zip" -w '%{time_total}\n' "$1" >>"$2"
}

# delta_update NAME delta|full RUN: the updater's whole flow (the bench driver, on
# Qt's offscreen platform) over a fresh installation of the old release, through
# the throttled server: from "Update" pressed to "Update Finished.", and from the
# download's end to it. With the old release's version it takes the delta; with
# one the answer has no delta for, the full package.
delta_update() {
    local name=$1 kind=$2 run=$3 inst=$work/delta-inst-$1 version=0.1
    [ "$kind" = full ] || version=${delta_version_old[$name]}
    delta_installation "$name" "$inst"
    rm -rf "$HOME/tarnwick"
    mkdir -p "$XDG_CONFIG_HOME/Unknown Organization"
    printf '[UpdateInfo]\nserviceUrl=%s\nversion=%s\n' "$throttled_url/$name" "$version" \
        >"$XDG_CONFIG_HOME/Unknown Organization/tarnwick-updater.conf"
    sync
    (cd "$inst" && QT_QPA_PLATFORM=offscreen "$driver" update finished) >"$res/update-delta-$name-$kind-$run.txt"
    diff -r -q -x .tarnwick "$(delta_release "$name" new)" "$inst" >/dev/null
}

delta_measure() {
    local name i combined=$work/combined start end
    throttle_root=$work/throttled
    serve_throttled "$throttle_root" 20
    for name in "${delta_names[@]}"; do
        echo "== delta: $name" >&2
        delta_site "$name"
        delta_largest_patch "$name"
        for i in $(seq "$delta_runs"); do
            curl_through_throttle "$throttled_url/$name/tarnwick-${delta_version_new[$name]}.zip" "$res/throttled-$name-package.txt"
            curl_through_throttle "$throttled_url/$name/tarnwick-${delta_version_new[$name]}-from-${delta_version_old[$name]}.zip" \
                "$res/throttled-$name-delta.txt"
            delta_update "$name" full "$i"
            delta_update "$name" delta "$i"
        done
        rm -rf "$work/delta-inst-$name"
    done

    # One release from two earlier ones: both programs in one release folder,
    # 3 = OpenJDK new + LibreOffice new, 2 = OpenJDK new + LibreOffice old,
    # 1 = both old; hard links, as the release folders are only read.
    echo "== delta: one release from two earlier ones" >&2
    rm -rf "$combined"
    mkdir -p "$combined/r1" "$combined/r2" "$combined/r3"
    cp -al "$(delta_release openjdk old)" "$combined/r1/openjdk"
    cp -al "$(delta_release libreoffice old)" "$combined/r1/libreoffice"
    cp -al "$(delta_release openjdk new)" "$combined/r2/openjdk"
    cp -al "$(delta_release libreoffice old)" "$combined/r2/libreoffice"
    cp -al "$(delta_release openjdk new)" "$combined/r3/openjdk"
    cp -al "$(delta_release libreoffice new)" "$combined/r3/libreoffice"
    start=$(now)
    "$publisher" "$combined/r3" --version 3 --base-url http://127.0.0.1/c --out "$combined/full" >/dev/null
    end=$(now)
    echo "full_seconds=$(awk "BEGIN { print $end - $start }")" >"$res/delta-combined.txt"
    start=$(now)
    "$publisher" "$combined/r3" --version 3 --base-url http://127.0.0.1/c --out "$combined/site" \
        --delta-from "1=$combined/r1" --delta-from "2=$combined/r2" >"$work/publish-combined.out"
    end=$(now)
    {
        echo "with_deltas_seconds=$(awk "BEGIN { print $end - $start }")"
        echo "jobs=$(python3 -c 'import os; print(min(4, os.cpu_count() or 1))')"
        echo "package_bytes=$(stat -c %s "$combined/site/tarnwick-3.zip")"
        echo "delta1_bytes=$(stat -c %s "$combined/site/tarnwick-3-from-1.zip")"
        echo "delta2_bytes=$(stat -c %s "$combined/site/tarnwick-3-from-2.zip")"
    } >>"$res/delta-combined.txt"
    cmp -s "$combined/full/tarnwick-3.zip" "$combined/site/tarnwick-3.zip"
}
