# Debian roots for the scripts that build or install in a Debian of their own (scripts/debian13,
# scripts/arm64, scripts/install-test): made with mmdebstrap from the Debian archive that this
# machine's apt already uses, kept under ${XDG_CACHE_HOME:-~/.cache}/kestrova/ and made again when
# what they are made from changes; each run works on a throwaway overlay. Sourced after
# scripts/lib.sh, never run; needs root. The caller sets $root (the project folder), and may set
# $ccache_dir and ccache_env for a compiler cache mounted at /var/cache/kestrova-ccache.

cache=${XDG_CACHE_HOME:-$HOME/.cache}/kestrova
ccache_dir=${ccache_dir:-}
ccache_env=(${ccache_env[@]+"${ccache_env[@]}"})
root_inputs=(${root_inputs[@]+"${root_inputs[@]}"})
((${#root_inputs[@]})) || root_inputs=(scripts/setup scripts/lib.sh)

# Prints the addresses of the Debian archive and of its security archive, as this machine's apt
# sources name them (the security one may be missing).
archive_urls() {
    apt-cache policy | awk '
        $2 ~ "://" { url = $2; next }
        $1 == "release" && url != "" {
            n = split($2, field, ",")
            delete f
            for (i = 1; i <= n; i++) { split(field[i], kv, "="); f[kv[1]] = kv[2] }
            if (f["o"] == "Debian" && f["l"] == "Debian" && f["n"] !~ "-" && main == "")
                main = url
            if (f["o"] == "Debian" && f["l"] == "Debian-Security" && security == "")
                security = url
            url = ""
        }
        END { print main; print security }'
}

# root_sources SUITE: the deb lines of a root of SUITE, one per line.
root_sources() {
    local suite=$1 main security
    { read -r main; read -r security; } < <(archive_urls)
    if [ -z "$main" ]; then
        # A fresh machine may have no package lists yet, and apt then names no archive.
        apt-get -o DPkg::Lock::Timeout=600 update -qq </dev/null >/dev/null
        { read -r main; read -r security; } < <(archive_urls)
    fi
    if [ -z "$main" ]; then
        echo "roots: the apt sources of this machine name no Debian archive" >&2
        return 1
    fi
    echo "deb $main $suite main"
    echo "deb $main $suite-updates main"
    [ -z "$security" ] || echo "deb $security $suite-security main"
}

# release_date URL SUITE: the release date of SUITE as the archive at URL states it; a point
# release changes it.
release_date() {
    local main=$1 suite=$2 file
    file=$(mktemp)
    if ! /usr/lib/apt/apt-helper -q download-file "$main/dists/$suite/InRelease" "$file" \
            >/dev/null 2>&1; then
        rm -f "$file"
        echo "roots: could not read $main/dists/$suite/InRelease" >&2
        return 1
    fi
    sed -n 's/^Date: //p' "$file"
    rm -f "$file"
}

# enter LOWER SCRATCH COMMAND: runs COMMAND (a command line for bash, as root, in the project
# folder) inside the root at LOWER, in the caller's own mount and PID namespaces: every mount and
# every process started there ends with them. With a folder SCRATCH, the root is the read-only
# lower layer of an overlay whose changes go to SCRATCH and are dropped afterwards.
enter() {
    local lower=$1 scratch=$2 target
    shift 2
    if [ -n "$scratch" ]; then
        target=$scratch/merged
        mkdir -p "$scratch"/{upper,work,merged}
        mount -t overlay overlay \
            -o "lowerdir=$lower,upperdir=$scratch/upper,workdir=$scratch/work" "$target"
    else
        target=$lower
    fi
    mount -t proc proc "$target/proc"
    # A user namespace may not mount a sysfs of its own: it sees the machine's.
    mount -t sysfs sysfs "$target/sys" 2>/dev/null || mount --rbind /sys "$target/sys"
    # The host's device nodes (with what is mounted under them, which a user namespace may not
    # leave out), with private pseudo-terminals and shared memory.
    mount --rbind /dev "$target/dev"
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$target/dev/pts"
    mount --bind "$target/dev/pts/ptmx" "$target/dev/ptmx"
    mount -t tmpfs -o mode=1777 tmpfs "$target/dev/shm"
    mount -t tmpfs -o mode=0755 tmpfs "$target/run"
    mount -t tmpfs -o mode=1777 tmpfs "$target/tmp"
    # apt reaches the archive by the host's name servers.
    rm -f "$target/etc/resolv.conf"
    cp /etc/resolv.conf "$target/etc/resolv.conf"
    mkdir -p "$target$root"
    mount --bind "$root" "$target$root"
    if [ -n "$ccache_dir" ]; then
        mkdir -p "$ccache_dir" "$target/var/cache/kestrova-ccache"
        mount --bind "$ccache_dir" "$target/var/cache/kestrova-ccache"
    fi
    chroot "$target" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        ${ccache_env[@]+"${ccache_env[@]}"} /bin/bash -c "cd '$root' && $*"
}

# Runs enter() in new mount and PID namespaces: the calling script must run enter "$@" when its
# first argument is --enter.
isolated_enter() {
    unshare --mount --propagation private --pid --fork --kill-child -- "$0" --enter "$@"
}

# cached_root NAME SUITE SETUP MMDEBSTRAP_OPTION...: prints the folder of the root NAME of SUITE
# for the current archive, sources and inputs, making it first when the cache has none:
# mmdebstrap with the options, then SETUP (a command line run inside by enter) with the archive
# reachable. The files in $root_inputs (by default scripts/setup and scripts/lib.sh) are part of
# what it is made from. It is made in a scratch folder and renamed once complete; roots of the
# same NAME that no run used for a day are dropped.
cached_root() {
    local name=$1 suite=$2 setup=$3 sources key dir
    shift 3
    sources=$(root_sources "$suite")
    key=$({
        echo "$suite"
        echo "$sources"
        release_date "$(awk 'NR == 1 { print $2 }' <<<"$sources")" "$suite"
        printf '%s\n' "$@" "$setup"
        cat "${root_inputs[@]}"
    } | sha256sum | cut -c1-16)
    dir=$cache/$name-$key
    if [ -d "$dir" ]; then
        touch "$dir"
        echo "$dir"
        return
    fi
    mkdir -p "$cache"
    local work
    work=$(mktemp -d "$cache/building-$name.XXXXXX")
    # shellcheck disable=SC2064
    trap "rm -rf '$work'" EXIT
    echo "$name: making a root of Debian $suite in $dir (once)" >&2
    local -a deb_lines
    mapfile -t deb_lines <<<"$sources"
    local log=$work/mmdebstrap.log
    # In a mount namespace of its own, so that nothing it mounts can stay behind.
    if ! unshare --mount --propagation private -- \
            mmdebstrap "$@" "$suite" "$work/root" "${deb_lines[@]}" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "$name: mmdebstrap failed" >&2
        return 1
    fi
    if [ -n "$setup" ] && ! isolated_enter "$work/root" "" \
            "$setup && apt-get clean && rm -rf /var/lib/apt/lists/* /etc/resolv.conf" \
            >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "$name: installing the packages in the new root failed" >&2
        return 1
    fi
    # Another run may have finished the same root meanwhile; then its copy is as good.
    mv -T "$work/root" "$dir" 2>/dev/null || [ -d "$dir" ]
    rm -rf "$work"
    trap - EXIT
    find "$cache" -mindepth 1 -maxdepth 1 -type d -name "$name-*" ! -path "$dir" -mtime +0 \
        -exec rm -rf {} +
    echo "$dir"
}

# tools_root SUITE: prints the folder of the builders' root of SUITE: what scripts/setup
# --for-tests installs, and beside it (amd64 and arm64 multiarch) the cross compiler and the arm64
# libraries the programs link. scripts/debian13 builds for amd64 in it and scripts/arm64 for
# arm64, so one release needs one such root, made once.
tools_root() {
    local suite=$1
    local arm64=(crossbuild-essential-arm64 qt6-base-dev:arm64 qt6-websockets-dev:arm64
                 libmosquitto-dev:arm64 libgl-dev:arm64 libqrencode-dev:arm64)
    cached_root "tools-$suite" "$suite" \
        "scripts/setup --for-tests --install-only &&
         DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
             file ${arm64[*]} >/dev/null" \
        --variant=apt --components=main --aptopt='Acquire::Languages "none"' \
        --architectures=amd64,arm64 --include=ccache
}
