#!/usr/bin/env bash
# The demo page in headless Chromium against the build tree's gateway and
# bridge. Run in network and process namespaces of its own (unshare -rn
# --pid --fork): the loopback starts down and the gateway's fixed port 8666
# never meets another run's, and whatever the run started (a prompt server
# the slot service left running included) ends with it.
set -euo pipefail
ip link set lo up
exec bash "$(dirname "$0")/../../scripts/demo-run.sh" "$@"
