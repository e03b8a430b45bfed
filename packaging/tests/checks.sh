# Checks shared by the packaging tests: what a desktop system needs under an installed /usr tree.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Prints WIDTHxHEIGHT from a PNG's header.
png_size() {
    [ "$(od -An -c -j1 -N3 "$1" | tr -d ' ')" = PNG ] || fail "$1 is not a PNG"
    local w h
    read -r w h < <(od -An -tu1 -j16 -N8 "$1" |
        awk '{ print ($1*16777216 + $2*65536 + $3*256 + $4), ($5*16777216 + $6*65536 + $7*256 + $8) }')
    echo "${w}x${h}"
}

# check_tree ROOT PROGRAM...: ROOT holds usr/ as installed.
check_tree() {
    local root=$1
    shift
    local usr=$root/usr share=$root/usr/share
    local id=io.github.kestrova.KestrovaTCP

    for program in "$@"; do
        [ -x "$usr/bin/$program" ] || fail "usr/bin/$program missing or not executable"
    done

    # The hub's service: it reads its options from /etc/default and is left for the admin to
    # enable.
    local unit=$usr/lib/systemd/system/kestrova-hub.service
    [ -f "$unit" ] || fail "kestrova-hub.service missing"
    grep -qx 'ExecStart=/usr/bin/kestrova-hub $KESTROVA_HUB_OPTIONS' "$unit" ||
        fail "kestrova-hub.service does not start /usr/bin/kestrova-hub with its options"
    grep -qx 'EnvironmentFile=/etc/default/kestrova-hub' "$unit" ||
        fail "kestrova-hub.service does not read /etc/default/kestrova-hub"
    grep -qx 'KESTROVA_HUB_OPTIONS=""' "$root/etc/default/kestrova-hub" ||
        fail "/etc/default/kestrova-hub missing or not empty by default"
    # scripts/setup --for-tests installs systemd-analyze.
    {
        # Verified as a copy that points into the tree, so the host's /usr/bin does not matter.
        local copy
        copy=$(mktemp -d)/kestrova-hub.service
        sed -e "s|=/usr/bin/|=$usr/bin/|" -e "s|=/etc/|=$root/etc/|" "$unit" >"$copy"
        # It warns about bad values without failing: any remark fails the check.
        local remarks
        remarks=$(systemd-analyze verify "$copy" 2>&1) || fail "kestrova-hub.service: $remarks"
        [ -z "$remarks" ] || fail "kestrova-hub.service: $remarks"
        rm -rf "$(dirname "$copy")"
    }

    local desktop=$share/applications/$id.desktop
    [ -f "$desktop" ] || fail "desktop entry missing"
    desktop-file-validate "$desktop" || fail "desktop entry does not validate"
    grep -qx 'Name=Kestrova TCP' "$desktop" || fail "desktop entry name"
    grep -qx 'Exec=kestrova-tcp' "$desktop" || fail "desktop entry command"
    grep -qx 'Icon=kestrova-tcp' "$desktop" || fail "desktop entry icon"
    grep -x 'Categories=.*' "$desktop" | grep -q '[=;]Network;' || fail "not in Network"
    grep -x 'Categories=.*' "$desktop" | grep -q '[=;]Utility;' || fail "not in Utility"

    local icons=$share/icons/hicolor
    for size in 32 256; do
        local png=$icons/${size}x${size}/apps/kestrova-tcp.png
        [ -f "$png" ] || fail "${size}x${size} icon missing"
        [ "$(png_size "$png")" = "${size}x${size}" ] || fail "$png is $(png_size "$png")"
    done
    grep -q '<svg' "$icons/scalable/apps/kestrova-tcp.svg" || fail "scalable icon missing"

    local metainfo=$share/metainfo/$id.metainfo.xml
    [ -f "$metainfo" ] || fail "metainfo missing"
    appstreamcli validate --no-net "$metainfo" || fail "metainfo does not validate"
    # The tree check also finds the desktop entry that the metainfo names as its launchable.
    appstreamcli validate-tree --no-net "$root" || fail "installed tree does not validate"
    for program in "$@"; do
        grep -q "<binary>$program</binary>" "$metainfo" || fail "metainfo does not provide $program"
    done
}
