#!/usr/bin/env bash
# Makes the Debian 13 root that the second Wine (Wine 10) runs in, once: a
# minimal debootstrap of trixie from the Debian mirror the machine's apt
# sources name, with Debian's Wine and the PulseAudio tools installed in it.
# A root that is complete (its stamp written last) is reused. Any failure ends
# with a message and a non-zero status; nothing stays mounted.
# Usage: wine10-root.sh ROOT_FOLDER
set -euo pipefail
target=${1:?usage: wine10-root.sh ROOT_FOLDER}
stamp="$target/.kelo-ready"
packages=(wine64 wine libwine pulseaudio-utils)
fail() { echo "wine10-root.sh: $*" >&2; exit 1; }

if [ -f "$stamp" ] && [ -x "$target/usr/lib/wine/wine64" ]; then exit 0; fi

# The first plain Debian archive the apt sources name (deb822 .sources files
# and one-line .list files); the security and update suites live elsewhere.
debian_mirror() {
  local f uri
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk -v deb822="$([[ $f == *.sources ]] && echo 1)" '
      function consider(uri, suites) {
        if (found || uri == "" || uri ~ /security/) return
        if (suites ~ /(^|[ \t])[a-z]+([ \t]|$)/) { print uri; found = 1 }
      }
      function flush() { if (types ~ /(^|[ \t])deb([ \t]|$)/) consider(uri, suites); types = uri = suites = "" }
      deb822 && /^[ \t]*$/ { flush(); next }
      deb822 && $1 == "Types:" { types = $0; sub(/^Types:[ \t]*/, "", types) }
      deb822 && $1 == "URIs:" { uri = $2 }
      deb822 && $1 == "Suites:" { suites = $0; sub(/^Suites:[ \t]*/, "", suites) }
      !deb822 && $1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        consider($i, $(i + 1))
      }
      END { if (deb822) flush() }
    ' "$f")
    if [ -n "$uri" ]; then echo "$uri"; return; fi
  done
}

mirror=$(debian_mirror)
[ -n "$mirror" ] || fail "no Debian mirror found in /etc/apt/sources.list or /etc/apt/sources.list.d/"
command -v debootstrap >/dev/null || fail "debootstrap is not installed (scripts/setup.sh installs it)"
command -v bwrap >/dev/null || fail "bwrap is not installed (Debian package bubblewrap; scripts/setup.sh installs it)"

partial="$target.partial"
log="$target.log"
# debootstrap mounts /proc and /sys inside the root while it works; a run that
# stops half-way must not leave them behind.
unmount_partial() {
  local mounts
  mounts=$(awk -v p="$partial/" 'index($2, p) == 1 {print $2}' /proc/mounts | sort -r)
  [ -z "$mounts" ] || umount -l $mounts 2>/dev/null || true
}
trap unmount_partial EXIT
unmount_partial
rm -rf "$partial" "$target"
mkdir -p "$(dirname "$target")"
echo "Making the Debian 13 root for Wine 10 in $target from $mirror (log: $log)"
debootstrap --variant=minbase trixie "$partial" "$mirror" >"$log" 2>&1 ||
  fail "debootstrap of trixie from $mirror failed; see $log"
unmount_partial
# Inside the root through bwrap: its own mount namespace ends with the command.
in_root=(bwrap --bind "$partial" / --proc /proc --dev /dev --ro-bind /etc/resolv.conf /etc/resolv.conf
  --setenv DEBIAN_FRONTEND noninteractive --setenv LANG C.UTF-8 --)
{
  "${in_root[@]}" apt-get update -q &&
    "${in_root[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}" &&
    "${in_root[@]}" apt-get clean
} >>"$log" 2>&1 || fail "installing ${packages[*]} in the trixie root failed; see $log"
version=$("${in_root[@]}" /usr/lib/wine/wine64 --version 2>>"$log") ||
  fail "Wine does not start in the trixie root; see $log"
case "$version" in
  wine-10.*) ;;
  *) fail "the trixie root holds $version, not Wine 10" ;;
esac
mv "$partial" "$target"
touch "$stamp"
echo "Debian 13 root ready: $version"
