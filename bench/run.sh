#!/usr/bin/env bash
# Every benchmark's figures from one command (not timed tests; each prints ratios of one run):
# the child processes of a run, the exe's size, the download of a 512 MiB build under Wine against curl + sha256sum, and the
# timeline of a console fresh install under Wine. Needs the trees of scripts/build.sh.
#   BUILD_ROOT=build bash bench/run.sh [SIZE_MIB]
set -euo pipefail
cd "$(dirname "$0")/.."
root=${BUILD_ROOT:-build}
export VARO_BUILD="$PWD/$root"
echo "== child processes of a fresh install and an update"
"$root/native/child_count_bench"
echo "== exe size"
bash bench/exe_size.sh
echo "== download"
python3 bench/download_bench.py "${1:-512}"
echo "== install timeline"
python3 bench/install_timeline.py
