#!/usr/bin/env bash
# Runs a Windows program under the project's Wine prefix (the emulator of the
# Windows build's tests). The exit status reaches us cut to 8 bits.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/wine-env.sh"
exec "${KELO_PRIORITY[@]}" "$WINE" "$@"
