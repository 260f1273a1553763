#!/usr/bin/env bash
# Wine 10's wineserver inside the trixie root (scripts/wine10.sh).
WINE10_COMMAND=wineserver exec "$(dirname "${BASH_SOURCE[0]}")/wine10.sh" "$@"
