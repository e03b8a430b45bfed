#!/usr/bin/env bash
# Builds the Debian package into a scratch folder, unpacks it there and checks it.
# Usage: deb-package.sh BUILD_DIR SCRATCH_DIR VERSION PROGRAM...
set -euo pipefail
. "$(dirname "$0")/checks.sh"

build=$1 scratch=$2 version=$3
shift 3
rm -rf "$scratch"
mkdir -p "$scratch"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" >"$scratch/cpack.log" ||
    { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }

debs=("$scratch"/kestrova-tcp_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one kestrova-tcp .deb in $scratch"
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kestrova-tcp ] || fail "package name"
[ "$(field Version)" = "$version" ] || fail "package version $(field Version), not $version"
field Maintainer | grep -Eqx '[^<>]+ <[^<> @]+@[^<> @]+\.[a-z]+>' ||
    fail "Maintainer is not \"Name <address>\": $(field Maintainer)"
[ "$(field Section)" = net ] && [ "$(field Priority)" = optional ] || fail "Section or Priority"
# A synopsis line, then a longer description.
[ "$(field Description | wc -l)" -ge 3 ] || fail "Description lacks the long part"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# Debian 13 renamed the libraries whose interface has a time_t in it (libqt6core6t64).
for lib in libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 libqt6websockets6; do
    grep -Eq "(^|, )$lib(t64)?( |,|$)" <<<"$depends" || fail "Depends lacks $lib"
done
dpkg-deb -e "$deb" "$scratch/control"
grep -qx /etc/default/kestrova-hub "$scratch/control/conffiles" ||
    fail "/etc/default/kestrova-hub is not a conffile"
# Nothing enables or starts the service on install.
for script in postinst preinst; do
    [ ! -e "$scratch/control/$script" ] || fail "the package runs a $script"
done

dpkg-deb -x "$deb" "$scratch/root"
check_tree "$scratch/root" "$@"

# lintian has nothing to say: no error, no warning.
allow_root=()
[ "$(id -u)" -ne 0 ] || allow_root=(--allow-root)
said=$(lintian "${allow_root[@]}" "$deb" 2>&1) || fail "lintian: $said"
[ -z "$said" ] || fail "lintian: $said"
echo "package $(basename "$deb") is complete and valid"
