# Shell helpers shared by the scripts; sourced, never run.

# Installs the Debian packages among "$@" that are missing, waiting for another apt to finish.
install_missing() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    echo "setup: installing ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo -n)
    local apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
    "${apt[@]}" update -qq </dev/null
    "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
}

# Headless Chromium, its WebDriver and Selenium for the system's Python: the web page's tests and
# its screenshots.
install_browser() {
    install_missing chromium chromium-driver python3-selenium
}

# The options scripts/run and scripts/test both configure build/ with: one set, so that neither
# undoes the other's build (a changed option recompiles everything).
main_build_options=(-DKESTROVA_WERROR=ON)

# Runs "$@" in a fresh network namespace that has only a loopback device, where the machine
# allows it.
run_isolated() {
    # The loopback device of a fresh namespace starts down.
    local inner='ip link set lo up && exec "$@"'
    if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
        unshare -n sh -c "$inner" sh "$@"
    elif unshare -rn true 2>/dev/null; then
        unshare -rn sh -c "$inner" sh "$@"
    else
        echo "note: no network namespace available here; running on the host's network" \
             "(still connecting to loopback only)" >&2
        "$@"
    fi
}

# Qt wants a private runtime directory; a bare machine or a root shell may have none.
ensure_runtime_dir() {
    if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "$XDG_RUNTIME_DIR" ]; then
        XDG_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-runtime.XXXXXX")
        chmod 700 "$XDG_RUNTIME_DIR"
        export XDG_RUNTIME_DIR
    fi
}
