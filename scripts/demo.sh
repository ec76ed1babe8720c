#!/usr/bin/env bash
# Runs one whole exchange on this machine's 127.0.0.1:12000: starts server,
# waits for it to listen, runs client, shows what each printed, and stops the
# server. Usage: demo.sh SERVER CLIENT
# Shell, not the end-to-end test: it shows a user what both programs print
# here, where the test checks the same exchange byte by byte.
set -u
server=$1
client=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Shows a line of output with its trailing zero bytes counted rather than
# printed, so that the echo line stays readable.
show() {
    local who=$1 file=$2
    while IFS= read -r -d $'\n' line || [ -n "$line" ]; do
        printf '%s: %s\n' "$who" "$line"
    done < <(LC_ALL=C tr -d '\000' <"$file")
}

mkfifo "$work/server.out"
"$server" >"$work/server.out" &
server_pid=$!
exec 3<"$work/server.out"

# The listening line (or the listen error line) comes first.
if ! IFS= read -r -t 10 first <&3; then
    echo "demo: server printed nothing" >&2
    kill "$server_pid" 2>/dev/null
    exit 1
fi
printf 'server: %s\n' "$first"
case $first in
listen*)
    wait "$server_pid"
    echo "demo: the server's exit status: $?"
    exit 1
    ;;
esac

"$client" >"$work/client.out"
client_status=$?
show client "$work/client.out"
# What the client printed, counted: its lines, their bytes and the zero
# bytes that show left out.
count() { LC_ALL=C tr -cd "$1" <"$work/client.out" | wc -c; }
lines=$(($(count '\n')))
zeros=$(($(count '\000')))
total=$(($(wc -c <"$work/client.out")))
if [ "$lines" -eq 2 ]; then
    first=$(($(head -n 1 "$work/client.out" | wc -c)))
    echo "demo: the client printed 2 lines, $total bytes: the $first-byte connected line and the $((total - first))-byte echo line, whose $zeros zero bytes are not shown"
else
    echo "demo: the client printed $lines line(s), $total bytes, of which $zeros zero bytes are not shown"
fi
echo "demo: the client's exit status: $client_status"

# The server's two lines for this connection.
for _ in 1 2; do
    IFS= read -r -t 10 line <&3 && printf 'server: %s\n' "$line"
done
kill "$server_pid"
wait "$server_pid" 2>/dev/null
echo "demo: the server stopped by SIGTERM, as it runs until it is killed"
exit "$client_status"
