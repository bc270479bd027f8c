#!/usr/bin/env bash
# The Debian package as a user receives it:
#   - scripts/package builds ostrel and ostrel-dbgsym from the build tree;
#   - the program's binaries are stripped, and every one has its debug file, by build id, in ostrel-dbgsym;
#   - the manual page, the icons at the hicolor sizes and the symbolic icon are there; the dependencies name
#     the libraries the binaries link;
#   - unpacked into a throwaway root, the installed program starts headless with its own library, artwork and
#     crypto library (nothing from the build tree), reaches the login screen, and a second launch hands over
#     to it and exits 0.
# Usage: installed_package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1" build="$2"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/ostrel-package-test.XXXXXX")"
app_pid=""
cleanup() {
	[[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
	rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [[ -f "$tmp/first.log" ]] && { echo "--- program log"; cat "$tmp/first.log"; }; exit 1; }

OSTREL_BUILD_DIR="$build" "$src/scripts/package" --no-build --out "$tmp/out" || fail "scripts/package failed"
debs=("$tmp"/out/ostrel_*.deb) dbgsyms=("$tmp"/out/ostrel-dbgsym_*.deb)
[[ -f "${debs[0]}" && -f "${dbgsyms[0]}" ]] || fail "no packages in $tmp/out"
dpkg-deb -x "${debs[0]}" "$tmp/root"
dpkg-deb -x "${dbgsyms[0]}" "$tmp/dbgsym"
root="$tmp/root"

depends="$(dpkg-deb -f "${debs[0]}" Depends)"
for lib in libqt6core6 libqt6widgets6 libolm3 libssl3 libmpv2 libc6; do
	[[ "$depends" == *"$lib "* || "$depends" == *"$lib," ]] || fail "Depends lacks $lib: $depends"
done
[[ "$(dpkg-deb -f "${dbgsyms[0]}" Depends)" == "ostrel (= $(dpkg-deb -f "${debs[0]}" Version))" ]] \
	|| fail "ostrel-dbgsym does not depend on this ostrel"

elves=0
while IFS= read -r -d '' f; do
	readelf -h "$f" >/dev/null 2>&1 || continue
	elves=$((elves + 1))
	name="${f#"$root"}"
	# grep reads all of readelf's output: one that quits at the first match can cut readelf off by SIGPIPE,
	# which pipefail reports as the pipe's status.
	readelf -S "$f" | grep '\.debug_info' >/dev/null && fail "$name is not stripped"
	readelf -S "$f" | grep '\.symtab' >/dev/null && fail "$name keeps its symbol table"
	id="$(readelf -n "$f" | sed -n 's/^ *Build ID: *//p' | head -n1)"
	debug="$tmp/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug"
	[[ -f "$debug" ]] || fail "no debug file for $name (build id $id)"
	readelf -S "$debug" | grep '\.debug_info' >/dev/null || fail "the debug file of $name holds no debug information"
done < <(find "$root/usr" -type f -print0)
[[ $elves -ge 6 ]] || fail "only $elves binaries in the package"
for lib in libApp.so libostrel_core.so libostrel_e2e.so; do
	[[ -f "$root/usr/lib/ostrel/$lib" ]] || fail "$lib is not in /usr/lib/ostrel"
done

zcat "$root/usr/share/man/man1/ostrel.1.gz" | grep '^\.TH OSTREL 1' >/dev/null || fail "no manual page"
for size in 16 22 24 32 48 64 128 256 512; do
	png="$root/usr/share/icons/hicolor/${size}x${size}/apps/ostrel.png"
	[[ -f "$png" ]] || fail "no ${size}x${size} icon"
	[[ "$(identify -format '%wx%h' "$png")" == "${size}x${size}" ]] || fail "the ${size}x${size} icon has another size"
done
[[ -f "$root/usr/share/icons/hicolor/scalable/apps/ostrel.svg" ]] || fail "no scalable icon"
[[ -f "$root/usr/share/icons/hicolor/symbolic/apps/ostrel-symbolic.svg" ]] || fail "no symbolic icon"
desktop-file-validate "$root/usr/share/applications/ostrel.desktop" || fail "the desktop file does not validate"

# The installed program, in a home of its own, with nothing of the build tree in reach.
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
run_installed() {
	env -i PATH=/usr/bin:/bin HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data" XDG_CONFIG_HOME="$tmp/home/config" \
		XDG_CACHE_HOME="$tmp/home/cache" XDG_RUNTIME_DIR="$tmp/run" QT_QPA_PLATFORM=offscreen \
		PULSE_SERVER="unix:$tmp/run/no-sound-server" \
		${DBUS_SESSION_BUS_ADDRESS:+DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"} \
		"$root/usr/bin/ostrel" "$@"
}
(cd "$tmp" && run_installed >"$tmp/first.log" 2>&1) &
app_pid=$!
deadline=$((SECONDS + 60))
until grep -q '\[bootstrap\] no stored credentials' "$tmp/first.log" 2>/dev/null; do
	kill -0 "$app_pid" 2>/dev/null || fail "the installed program ended during start-up"
	[[ $SECONDS -lt $deadline ]] || fail "the installed program did not reach the login screen"
	sleep 0.2
done
grep -qi 'could not start the application library\|cannot load library' "$tmp/first.log" && fail "library not loaded"
(cd "$tmp" && timeout 30 bash -c "$(declare -f run_installed); tmp='$tmp' root='$root' run_installed" \
	>"$tmp/second.log" 2>&1) || fail "the second launch did not hand over (log: $(cat "$tmp/second.log"))"
kill -0 "$app_pid" 2>/dev/null || fail "the running program ended on the hand-over"
echo "package: $elves stripped binaries with debug files; the installed program started and took a hand-over"
