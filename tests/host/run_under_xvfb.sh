#!/usr/bin/env bash
# The real program under Xvfb, with a stand-in library beside it:
#   - its window is mapped; the library's dark theme reaches the window as the decoration hint;
#   - a link given to the first launch reaches the library although the library listens only later;
#   - a second launch hands its invite link to the running instance and exits; "OSTREL:" and web links are ignored;
#   - closing the window (as a window manager asks) only hides it; a third launch shows it again, marks it with
#     that launch's startup id and ends the launcher's busy feedback ("remove" on the root window).
# Usage: run_under_xvfb.sh OSTREL FAKE_LIBRARY CLOSE_HELPER
set -euo pipefail
prog="$1" fakelib="$2" closer="$3"
for tool in Xvfb xwininfo xprop; do
	command -v "$tool" >/dev/null || { echo "$tool missing" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-xvfb.XXXXXX")
xvfb_pid="" app_pid="" watch_pid=""
cleanup() {
	[ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null && wait "$watch_pid" 2>/dev/null || true
	[ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
	[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
	rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; xwininfo -root -tree 2>/dev/null | grep -i ostrel; echo "--- program log"; cat "$tmp/out.log" 2>/dev/null || true; echo "--- events"; cat "$tmp/events" 2>/dev/null || true; exit 1; }
wait_for() { # wait_for SECONDS COMMAND...
	local deadline=$((SECONDS + $1)); shift
	until "$@"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.1; done
}

# Xvfb picks a free display itself and reports its number: no fixed number to collide with.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
wait_for 20 test -s "$tmp/display" || { cat "$tmp/xvfb.log"; fail "Xvfb did not start"; }
export DISPLAY=":$(head -n1 "$tmp/display")"

mkdir -p "$tmp/bin" "$tmp/home" "$tmp/run"
chmod 700 "$tmp/run"
cp "$prog" "$tmp/bin/ostrel"
# The channel bus the program links, from beside the built program.
cp "$(dirname "$prog")/libostrel_engine.so" "$tmp/bin/"
cp "$fakelib" "$tmp/bin/libApp.so"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data" XDG_CONFIG_HOME="$tmp/home/config" XDG_RUNTIME_DIR="$tmp/run"
export QT_QPA_PLATFORM=xcb OSTREL_TEST_EVENTS="$tmp/events" OSTREL_TEST_LISTEN_DELAY_MS=1500
unset OSTREL_INSTANCE
touch "$tmp/events"

"$tmp/bin/ostrel" 'ostrel://join?token=first_link-01' >"$tmp/out.log" 2>&1 &
app_pid=$!

# The main window, not Qt's unmapped group leader of the same name.
window_id() { xwininfo -root -tree 2>/dev/null | awk '/"Ostrel": \("ostrel" "ostrel"\)/ {print $1; exit}'; }
mapped() { local id; id=$(window_id); [ -n "$id" ] && xwininfo -id "$id" | grep -q 'IsViewable'; }
unmapped() { local id; id=$(window_id); [ -n "$id" ] && xwininfo -id "$id" | grep -q 'IsUnMapped'; }
has_event() { grep -qxF "$1" "$tmp/events"; }

wait_for 20 mapped || fail "the Ostrel window did not appear"
if command -v import >/dev/null && [ -n "${OSTREL_BUILD_DIR:-}" ]; then
	mkdir -p "$OSTREL_BUILD_DIR/screens"
	import -window root "$OSTREL_BUILD_DIR/screens/host_xvfb.png" || true
fi
wait_for 10 sh -c "xprop -id $(window_id) _GTK_THEME_VARIANT | grep -q '\"dark\"'" || fail "the dark theme hint is missing"

# Held by the channel bus until the library installs its handler 1.5 s after start.
wait_for 10 has_event 'onLink ostrel://join?token=first_link-01' || fail "the first launch's link was not delivered"
has_event 'initial null' || fail "getInitialLink should answer null when the link went as onLink"

timeout 10 "$tmp/bin/ostrel" 'ostrel://join?token=second_link-02' 'OSTREL://join?token=upper_case-03' \
	'https://example.org/join/web_link-04' >"$tmp/second.log" 2>&1 || fail "the second launch did not hand over and exit: $(cat "$tmp/second.log")"
wait_for 10 has_event 'onLink ostrel://join?token=second_link-02' || fail "the forwarded link did not reach the library"
sleep 0.3
if grep -q -e upper_case-03 -e web_link-04 "$tmp/events"; then fail "a link that is not an ostrel invite was delivered"; fi
grep -q -e upper_case-03 -e web_link-04 -e second_link-02 "$tmp/out.log" && fail "a link's text reached the log"
[ "$(grep -c '^onLink' "$tmp/events")" = 2 ] || fail "expected exactly two links"

"$closer" "$(window_id)" || fail "could not send the close request"
wait_for 10 unmapped || fail "closing did not hide the window"
kill -0 "$app_pid" || fail "closing the window ended the program"

"$closer" --watch-startup "$tmp/startup" &
watch_pid=$!
wait_for 10 test -e "$tmp/startup" || fail "the startup-notification listener did not start"
DESKTOP_STARTUP_ID="ostrel-test-launcher-3_TIME4242" timeout 10 "$tmp/bin/ostrel" >"$tmp/third.log" 2>&1 \
	|| fail "the third launch did not hand over"
wait_for 10 mapped || fail "a later launch did not show the hidden window"
wait_for 10 grep -qxF 'remove: ID=ostrel-test-launcher-3_TIME4242' "$tmp/startup" \
	|| fail "the launcher's feedback was not ended: $(cat "$tmp/startup")"
xprop -id "$(window_id)" _NET_STARTUP_ID | grep -qF '"ostrel-test-launcher-3_TIME4242"' \
	|| fail "the window does not carry the launch's startup id"
kill -0 "$app_pid" || fail "the program ended"
echo "host under Xvfb: all checks passed"
