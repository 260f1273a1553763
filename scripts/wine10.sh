#!/usr/bin/env bash
# Wine 10 (Debian 13's) inside the trixie root, through bwrap: the root as /,
# the checkout, the runtime folders and /tmp bound at their own paths, a UTF-8
# locale (without one Wine 10 mangles non-ASCII endpoint names, and their ids
# then fail GetDevice). bwrap's mount namespace ends with the command, so
# nothing stays mounted; the process ids are the machine's, so fixtures end
# them by pid. Usage: wine10.sh PROGRAM ARGS... (with scripts/wine-env.sh sourced),
# or WINE10_COMMAND=wineserver wine10.sh ARGS... for the server.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
: "${KELO_WINE10_ROOT:?source scripts/wine-env.sh with KELO_WINE=10 first}"
[ -x "$KELO_WINE10_ROOT/usr/lib/wine/wine64" ] ||
  { echo "wine10.sh: no Wine 10 root at $KELO_WINE10_ROOT (scripts/setup.sh makes it)" >&2; exit 127; }
binds=()
mkdir -p "$KELO_WINE_DIR"
for dir in "$(dirname "$here")" "$KELO_RUNTIME_DIR" "$KELO_WINE_DIR" "$PWD"; do
  [ "$dir" = / ] || binds+=(--bind "$dir" "$dir")
done
# A program dies with bwrap's parent (a killed test); the fixture's server
# outlives the script that starts it.
case "${WINE10_COMMAND:-wine}" in
  wine) program=(--die-with-parent -- /usr/lib/wine/wine64) ;;
  wineserver) program=(-- /usr/lib/wine/wineserver64) ;;
esac
# A terminal's Ctrl+C reaches the whole foreground group: Wine turns it into
# the console's Ctrl+C event, while bwrap (and, through --die-with-parent,
# the program) would die of it. bwrap ignores it; Wine sets its own handler.
[ "${WINE10_COMMAND:-wine}" = wine ] && trap '' INT
exec bwrap --bind "$KELO_WINE10_ROOT" / --proc /proc --dev /dev --bind /tmp /tmp "${binds[@]}" \
  --setenv LANG C.UTF-8 --setenv LC_ALL C.UTF-8 --chdir "$PWD" "${program[@]}" "$@"
