#!/usr/bin/env bash
# The demo page in headless Chromium against the build tree's gateway and
# bridge. Run in a network namespace of its own (unshare -rn), whose loopback
# starts down: the gateway's fixed port 8666 never meets another run's.
set -euo pipefail
ip link set lo up
exec bash "$(dirname "$0")/../../scripts/demo-run.sh" "$@"
