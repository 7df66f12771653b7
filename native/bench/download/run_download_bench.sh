#!/bin/sh
# Throughput and peak memory of download_file against curl on the same loopback HTTPS server
# and the same generated body, in the same run, with /usr/bin/time.
#   run_download_bench.sh PATH/TO/download_bench [RUNS]
# Prints one line per command and size: median wall seconds, MB/s, and peak RSS in KiB.
set -eu
bench=$(realpath "$1")
runs=${2:-5}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d /tmp/vocalith-download-bench-XXXXXX)
fifo="$work/stdin"
mkfifo "$fifo"
# The server ends when its standard input closes: keep the fifo open on fd 9 until we exit.
/usr/bin/python3 "$here/../../tests/download/https_server.py" --dir "$work" <"$fifo" >"$work/port" &
server=$!
exec 9>"$fifo"
trap 'exec 9>&-; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
while [ ! -s "$work/port" ]; do
  kill -0 "$server" 2>/dev/null || { echo "server did not start" >&2; exit 1; }
  sleep 0.1
done
port=$(cat "$work/port")

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

measure() {  # name size command...
  name=$1; size=$2; shift 2
  : >"$work/times"
  i=0
  while [ "$i" -lt "$runs" ]; do
    /usr/bin/time -f "%e %M" -a -o "$work/times" "$@" >/dev/null
    i=$((i + 1))
  done
  wall=$(cut -d' ' -f1 "$work/times" | median)
  peak=$(cut -d' ' -f2 "$work/times" | median)
  rate=$(awk -v s="$size" -v w="$wall" 'BEGIN {printf "%.0f", s / w / 1e6}')
  printf '%-14s %5d MiB  wall %6.2f s  %5s MB/s  peak %6s KiB\n' "$name" $((size >> 20)) "$wall" "$rate" "$peak"
}

for size in 67108864 268435456 1073741824; do
  url="https://127.0.0.1:$port/gen/$size"
  measure download_file "$size" "$bench" "$url" "$work/ours.bin" "$work/ca.pem"
  measure "curl -o" "$size" curl -s --cacert "$work/ca.pem" -o "$work/curl.bin" "$url"
done
