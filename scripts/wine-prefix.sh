#!/usr/bin/env bash
# Creates the Wine prefix under KELO_RUNTIME_DIR once.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/wine-env.sh"
if [ -f "$WINEPREFIX/.kelo-ready" ]; then exit 0; fi
mkdir -p "$WINEPREFIX"
"$WINE" wineboot -i >/dev/null 2>&1 || true
# A default prefix hands crashes to a debugger that makes the program exit 0,
# so a crashing test would pass; with no debugger the crash is the exit code.
"$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f >/dev/null 2>&1
"$WINE" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d '0' /f >/dev/null 2>&1
"$WINESERVER" -w
touch "$WINEPREFIX/.kelo-ready"
