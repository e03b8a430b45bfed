#!/usr/bin/env bash
# Installs the build into a scratch root and checks what lands there.
# Usage: install-tree.sh BUILD_DIR SCRATCH_DIR VERSION PROGRAM...
set -euo pipefail
. "$(dirname "$0")/checks.sh"

build=$1 scratch=$2 version=$3
shift 3
rm -rf "$scratch"
DESTDIR=$scratch cmake --install "$build" --prefix /usr >/dev/null
check_tree "$scratch" "$@"
echo "installed tree is complete and valid"
