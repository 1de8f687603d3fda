#!/usr/bin/env bash
# Installs what is needed, then shows the whole registration on this machine: the reference
# registration service on loopback, the program built against it and run in this terminal,
# and the rows that the service stored (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec bash scripts/demo.sh
