#!/usr/bin/env bash
# Starts the real program under Xvfb and waits for its main window to be mapped.
set -euo pipefail
prog="$1"
if ! command -v xvfb-run >/dev/null || ! command -v xwininfo >/dev/null; then
	echo "xvfb-run or xwininfo missing" >&2
	exit 1
fi
export PROG="$prog"
# shellcheck disable=SC2016
xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash -c '
	unset QT_QPA_PLATFORM
	home=$(mktemp -d); export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config
	"$PROG" >"$home/out.log" 2>&1 &
	pid=$!
	found=0
	for _ in $(seq 1 150); do
		if xwininfo -root -tree | grep -q "\"Ostrel\""; then found=1; break; fi
		kill -0 $pid 2>/dev/null || break
		sleep 0.1
	done
	if [ $found = 1 ] && command -v import >/dev/null && [ -n "${OSTREL_BUILD_DIR:-}" ]; then
		mkdir -p "$OSTREL_BUILD_DIR/screenshots"
		import -window root "$OSTREL_BUILD_DIR/screenshots/ostrel_xvfb.png" || true
	fi
	kill $pid 2>/dev/null || true
	wait $pid 2>/dev/null || true
	cat "$home/out.log"
	rm -rf "$home"
	[ $found = 1 ] || { echo "the Ostrel window did not appear"; exit 1; }
	echo "the Ostrel window appeared"
'
