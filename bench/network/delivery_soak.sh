#!/usr/bin/env bash
# Long-running delivery check: two devices exchange 5 messages a second each way through fault-injecting
# relays to a throwaway Prosody (links cut every 3 min, server killed every 4 min, a cut inside a frame every
# 5 min) and report messages lost, duplicated and reordered, resident memory at start and end, and how long after
# the traffic the receivers took to catch up (they are given up to 10 minutes).
#
#   bench/network/delivery_soak.sh [SECONDS]     default 1200 (20 minutes); needs a built tree
#
# Each account's archive takes about 20 items a second here (messages and receipts both ways), so Prosody's
# internal store would reach its 10,000-item limit after about 9 minutes; from then on it rewrites the whole
# archive file every 100 items, runs at full CPU and answers nothing in time. The check lifts that limit to
# 100,000 unless PROSODY_ARCHIVE_ITEM_LIMIT says otherwise.
# OSTREL_DELIVERY_SOAK_LOG_DIR=DIR keeps both devices' logs, the missing messages and the server's run dir.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="${OSTREL_BUILD_DIR:-$ROOT/build}/bin/delivery_faults_prosody_test"
[[ -x "$BIN" ]] || { echo "build delivery_faults_prosody_test first" >&2; exit 2; }
export OSTREL_DELIVERY_SOAK_SECONDS="${1:-1200}"
export PROSODY_ARCHIVE_ITEM_LIMIT="${PROSODY_ARCHIVE_ITEM_LIMIT:-100000}"
[[ -z "${OSTREL_DELIVERY_SOAK_LOG_DIR:-}" ]] || mkdir -p "$OSTREL_DELIVERY_SOAK_LOG_DIR"
export QT_QPA_PLATFORM=offscreen
exec "$ROOT/scripts/keyring-session" "$BIN" --gtest_filter='DeliverySoak.*' --gtest_also_run_disabled_tests
