#!/usr/bin/env bash
# Unzips the Windows zip into an empty folder and starts the panel from it under Wine, on a new
# prefix that holds nothing else, in a real window on Xvfb. Types 127.0.0.1 and the port of a
# kestrova-board (the Linux one) into it, connects and switches relay 1, reading the board's log.
# Usage: windows-zip.sh ZIP BOARD [SCREENSHOT.png]
set -euo pipefail
zip=$1 board=$2 screenshot=${3:-}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

# The panel's own address box says 192.168.1.200 until we type over it.
if [ "$(ip -o link show | awk -F': ' '{print $2}')" != lo ]; then
    echo "windows-zip: runs only where loopback is the only network (scripts/lib.sh run_isolated)"
    exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-zip.XXXXXX")
pids=()
finish() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    WINEPREFIX=$scratch/prefix "$wineserver" -k 2>/dev/null || true
    rm -rf "$scratch"
}
trap finish EXIT

fail() {
    echo "windows-zip: $*"
    echo "--- panel log"
    cat "$scratch/panel.log" 2>/dev/null || true
    echo "--- board log"
    cat "$scratch/board.log" 2>/dev/null || true
    exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

board_said() { grep -qF -- "$1" "$scratch/board.log"; }

unzip -q "$zip" -d "$scratch/unpacked"
folders=("$scratch"/unpacked/*/)
folder=${folders[0]}
for file in kestrova-tcp.exe kestrova-relay.exe kestrova-board.exe platforms/qwindows.dll \
            LICENSE.txt README.txt; do
    [ -f "$folder/$file" ] || fail "no $file in $zip"
done
program=$folder/kestrova-tcp.exe

export WINEPREFIX=$scratch/prefix WINEARCH=win64 WINEDEBUG=-all
# The programs must find everything they need in the zip, and the panel show a real window.
unset WINEPATH QT_QPA_PLATFORM
WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot --init >/dev/null 2>&1
"$wineserver" -w

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" 2>/dev/null &
pids+=($!)
wait_for 20 test -s "$scratch/display" || fail "Xvfb did not start"
export DISPLAY=:$(cat "$scratch/display")

# Wine's desktop process starts with the first program, and must find the display.
for tool in kestrova-relay kestrova-board; do
    "$wine" "$folder/$tool.exe" --version </dev/null 2>&1 | grep -q "^$tool " ||
        fail "$tool.exe from the zip does not start"
done

# Relays 3, 6, 9, 11 and 16 on, as in the Linux screenshot; the panel adds relay 1.
"$board" --listen 127.0.0.1 --port 0 --state 24A1 >"$scratch/board.log" 2>&1 &
pids+=($!)
wait_for 20 board_said "listening on " || fail "the board did not start"
port=$(sed -n '1s/^listening on 127\.0\.0\.1://p' "$scratch/board.log")

options=()
# Under Wine, Qt's default font engine leaves the text in line edits undrawn; the picture is
# meant to show what Windows shows.
[ -z "$screenshot" ] || options=(-platform windows:fontengine=freetype)
"$wine" "$program" "${options[@]}" >"$scratch/panel.log" 2>&1 &
pids+=($!)
window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Kestrova TCP$' | head -1) ||
    fail "the panel's window did not show"

# Places in the window, from its layout: the address and port boxes, Connect, relay 1.
click() {
    xdotool mousemove --window "$window" "$1" "$2" click 1
}
retype() {
    click "$1" "$2"
    xdotool key --clearmodifiers ctrl+a BackSpace
    xdotool type --delay 20 "$3"
}
retype 592 41 127.0.0.1
retype 592 65 "$port"
click 644 92
wait_for 30 board_said 'received "ask//"' || fail "the panel did not connect and ask for the state"
click 40 28
wait_for 30 board_said 'received "01+//", state A4A1' || fail "relay 1 was not switched on"
# The panel read the echo, so it asks for the state again.
asked_again() { [ "$(grep -c 'received "ask//"' "$scratch/board.log")" -ge 2 ]; }
wait_for 30 asked_again || fail "the panel did not read the board's echo"

if [ -n "$screenshot" ]; then
    # Away from the boxes, and time for the last state word to be painted.
    xdotool mousemove 0 0
    sleep 1
    import -window "$window" "$screenshot"
fi
echo "windows-zip: the panel from the zip connected to 127.0.0.1:$port and switched relay 1"
