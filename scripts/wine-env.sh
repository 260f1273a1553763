# Sourced: the environment every Wine program of the build and tests runs in.
# KELO_RUNTIME_DIR holds the private PulseAudio server and Wine 8's prefix.
# KELO_WINE picks the Wine: 8 (Debian 12's, the default) or 10 (Debian 13's,
# run inside the trixie root by scripts/wine10.sh), each with its own runtime
# folder (KELO_WINE_DIR) for its prefix and home.
: "${KELO_RUNTIME_DIR:?KELO_RUNTIME_DIR must name the runtime folder}"
export KELO_WINE="${KELO_WINE:-8}"
case "$KELO_WINE" in
  8)
    export KELO_WINE_DIR="$KELO_RUNTIME_DIR"
    export WINE=/usr/lib/wine/wine64
    export WINESERVER=/usr/lib/wine/wineserver64
    [ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver
    ;;
  10)
    export KELO_WINE_DIR="$KELO_RUNTIME_DIR/wine10"
    kelo_scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
    export KELO_WINE10_ROOT="${KELO_WINE10_ROOT:-$(dirname "$kelo_scripts")/build/trixie-root}"
    export WINE="$kelo_scripts/wine10.sh"
    export WINESERVER="$kelo_scripts/wineserver10.sh"
    unset kelo_scripts
    ;;
  *) echo "KELO_WINE must be 8 or 10, not $KELO_WINE" >&2; return 2 2>/dev/null || exit 2 ;;
esac
export WINEPREFIX="$KELO_WINE_DIR/wineprefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
# The private PulseAudio server (tests/fixtures/pulse_fixture.sh), one for both Wines.
export XDG_RUNTIME_DIR="$KELO_RUNTIME_DIR/pulse-runtime"
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
export PULSE_COOKIE="$KELO_RUNTIME_DIR/pulse-cookie"
export HOME="$KELO_WINE_DIR/home"
mkdir -p "$HOME"
# The audio tests share the machine with CPU-bound ones (fuzzers, sanitizer
# runs). A starved engine or server runs dry and shifts every sample after the
# gap, so where we may, the audio processes run at a raised priority.
KELO_PRIORITY=()
if [ "$(nice -n -10 nice 2>/dev/null)" -lt "$(nice)" ] 2>/dev/null; then KELO_PRIORITY=(nice -n -10); fi
# No display unless a test brings its own (the launcher's dialog test).
if [ -z "${KELO_DISPLAY:-}" ]; then unset DISPLAY; else export DISPLAY="$KELO_DISPLAY"; fi
