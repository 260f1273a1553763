# Sourced: the environment every Wine program of the build and tests runs in.
# KELO_RUNTIME_DIR holds the private Wine prefix and PulseAudio server.
: "${KELO_RUNTIME_DIR:?KELO_RUNTIME_DIR must name the runtime folder}"
export WINE=/usr/lib/wine/wine64
export WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || WINESERVER=/usr/lib/wine/wineserver
export WINEPREFIX="$KELO_RUNTIME_DIR/wineprefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
# The private PulseAudio server (tests/fixtures/pulse_fixture.sh).
export XDG_RUNTIME_DIR="$KELO_RUNTIME_DIR/pulse-runtime"
export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
export PULSE_COOKIE="$KELO_RUNTIME_DIR/pulse-cookie"
export HOME="$KELO_RUNTIME_DIR/home"
mkdir -p "$HOME"
# The audio tests share the machine with CPU-bound ones (fuzzers, sanitizer
# runs). A starved engine or server runs dry and shifts every sample after the
# gap, so where we may, the audio processes run at a raised priority.
KELO_PRIORITY=()
if [ "$(nice -n -10 nice 2>/dev/null)" -lt "$(nice)" ] 2>/dev/null; then KELO_PRIORITY=(nice -n -10); fi
# No display unless a test brings its own (the launcher's dialog test).
if [ -z "${KELO_DISPLAY:-}" ]; then unset DISPLAY; else export DISPLAY="$KELO_DISPLAY"; fi
