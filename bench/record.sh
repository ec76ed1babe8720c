#!/bin/sh
# Runs the whole benchmark once, with the picture, and puts what that one run
# made in the repository: its report as the run section of bench/README.md,
# between the "run" markers, and the picture and its data as bench/crowd.png
# and bench/crowd.csv. Run as root from anywhere in the repository:
#   bench/record.sh [BENCH [OPTION...]]
# BENCH defaults to build/musl/bin/bench; OPTIONs go to it (--quick to try).
set -eu
cd "$(dirname "$0")/.."
bench=${1:-build/musl/bin/bench}
[ $# -gt 0 ] && shift
dir=$(mktemp -d /tmp/tcp-echo-record-XXXXXX)
trap 'rm -rf "$dir"' EXIT

# 0, 1 and 3 are runs that measured everything; 2 is a failed one.
status=0
"$bench" --plot "$dir" "$@" >"$dir/report.md" || status=$?
if [ "$status" -eq 2 ] || [ ! -s "$dir/crowd.png" ]; then
    echo "record.sh: the run failed (exit status $status); nothing recorded" >&2
    exit 2
fi
cp "$dir/crowd.csv" "$dir/crowd.png" bench/

# The report's headings one level down, and its paths as the repository
# names them.
sed -e 's/^#/##/' -e "s|$dir/||g" -e "s|$PWD/||g" "$dir/report.md" >"$dir/run.md"
awk -v run="$dir/run.md" '
    /^<!-- run -->$/ { print; while ((getline line < run) > 0) print line; skip = 1; next }
    /^<!-- \/run -->$/ { skip = 0 }
    !skip' bench/README.md >"$dir/README.md"
grep -q '^<!-- /run -->$' "$dir/README.md" || { echo "record.sh: no run markers in bench/README.md" >&2; exit 2; }
cp "$dir/README.md" bench/README.md
echo "recorded: bench/README.md (its run), bench/crowd.csv, bench/crowd.png (bench exit status $status)" >&2
