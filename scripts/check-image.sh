#!/usr/bin/env bash
# Checks the OCI image archive that `cmake --workflow --preset image` (or
# image-arm64) made:
#  - its configuration, read with skopeo inspect --config: the architecture,
#    the entrypoint (the server, with no arguments), the user 65534:65534,
#    StopSignal SIGTERM and the version, licence and source labels, and
#    nothing else;
#  - built again, it has the same digest;
#  - its layers, unpacked as a runtime unpacks them (umoci unpack, which also
#    writes the runtime configuration a runtime would run): the two programs
#    and nothing else, static musl programs for the image's architecture,
#    the very ones that the .deb in PACKAGE_DIR ships, when given;
#  - a container run with no runtime (this CI has none that works): the
#    runtime configuration's process (arguments, user, environment, open-file
#    limit) in the image's root as the first process of its own PID, mount
#    and network namespaces, with /proc and /dev/null as a runtime mounts
#    them; the image's own client, run in the same namespaces and root as
#    the same user, is answered; SIGTERM, as a runtime's stop sends it, ends
#    the server with status 143. Programs for another architecture run under
#    the host's qemu-ARCH-static, bound into the root.
# The exchange is checked here in shell, not by the end-to-end test: the test
# harness cannot start the programs inside the image's root and namespaces.
# Usage, as root: scripts/check-image.sh [BUILD_DIR [PACKAGE_DIR]]   (default build/image)
set -euo pipefail
export LC_ALL=C

fail() {
    echo "check-image: $*" >&2
    exit 1
}

# Inside the namespaces that unshare made (see below), as their first
# process: the runtime's part, then the container's process in its place.
# Arguments: the root, the emulator (or ""), and the runtime configuration,
# whose process it runs.
if [ "${1:-}" = --container ]; then
    root=$2 launcher=$3 config=$4
    ip link set lo up
    mount -t tmpfs -o mode=0755,nosuid tmpfs "$root/dev"
    touch "$root/dev/null"
    mount --bind /dev/null "$root/dev/null"
    if [ -n "$launcher" ]; then
        touch "$root/${launcher##*/}"
        mount --bind "$launcher" "$root/${launcher##*/}"
        launcher=/${launcher##*/}
    fi
    mapfile -t args < <(jq -r '.process.args[]' "$config")
    mapfile -t env < <(jq -r '.process.env[]' "$config")
    ulimit -n "$(jq -r '.process.rlimits[] | select(.type == "RLIMIT_NOFILE") | .soft' "$config")"
    user=$(jq -r '"\(.process.user.uid):\(.process.user.gid)"' "$config")
    exec env -i "${env[@]}" chroot --userspec="$user" "$root" ${launcher:+"$launcher"} "${args[@]}"
fi

[ "$(id -u)" -eq 0 ] || fail "run as root: it unpacks the image and runs it in namespaces of its own"
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/image}
package_dir=${2:-}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
arch=$(sed -n 's/^TCP_MUSL_ARCH:[A-Z]*=//p' "$build/CMakeCache.txt")
case $arch in
x86_64) oci_arch=amd64 ;;
aarch64) oci_arch=arm64 ;;
*) fail "no musl architecture (TCP_MUSL_ARCH) in $build/CMakeCache.txt: '$arch'" ;;
esac
source_url=$(sed -n 's/^TCP_SOURCE_URL:[A-Z]*=//p' "$build/CMakeCache.txt")
launcher=
if [ "$arch" != "$(uname -m)" ]; then
    launcher=$(command -v "qemu-$arch-static") || fail "qemu-$arch-static is needed to run the $arch programs"
fi
archive=$build/tcp-echo_${version}_${oci_arch}.oci.tar
[ -f "$archive" ] || fail "$archive is missing"
work=$(mktemp -d)
run_pid=
server_pid=
cleanup() {
    # The first process's end ends every process of its namespace.
    [ -z "$server_pid" ] || kill -KILL "$server_pid" 2>/dev/null || true
    [ -z "$run_pid" ] || wait "$run_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

echo "checking $archive"
skopeo inspect --config "oci-archive:$archive" | jq -S '{architecture, os, config}' >"$work/config"
jq -S . >"$work/expected-config" <<EOF
{
  "architecture": "$oci_arch",
  "os": "linux",
  "config": {
    "Entrypoint": ["/usr/bin/tcp-echo-server"],
    "User": "65534:65534",
    "StopSignal": "SIGTERM",
    "Labels": {
      "org.opencontainers.image.version": "$version",
      "org.opencontainers.image.licenses": "MIT",
      "org.opencontainers.image.source": "$source_url"
    }
  }
}
EOF
diff -u "$work/expected-config" "$work/config" || fail "the image's configuration differs from the expected one"
echo "configuration: $oci_arch, entrypoint /usr/bin/tcp-echo-server, user 65534:65534, StopSignal SIGTERM, the labels"

digest=$(skopeo inspect "oci-archive:$archive" | jq -r .Digest)
mv "$archive" "$work/first.oci.tar"
cmake --build "$build" --target image >/dev/null
again=$(skopeo inspect "oci-archive:$archive" | jq -r .Digest)
[ "$again" = "$digest" ] || fail "built again, the image's digest is $again, not $digest"
echo "built again: the same digest, $digest"

skopeo copy --quiet "oci-archive:$archive" "oci:$work/layout:tcp-echo"
umoci unpack --image "$work/layout:tcp-echo" "$work/bundle" >/dev/null
root=$work/bundle/rootfs
(cd "$root" && find . -mindepth 1 -printf '%M %u:%g %p\n' | sort -k 3) >"$work/files"
diff -u - "$work/files" <<'EOF' || fail "the image does not hold the two programs alone"
drwxr-xr-x root:root ./usr
drwxr-xr-x root:root ./usr/bin
-rwxr-xr-x root:root ./usr/bin/tcp-echo-client
-rwxr-xr-x root:root ./usr/bin/tcp-echo-server
EOF
for program in tcp-echo-server tcp-echo-client; do
    cmake -DPROGRAM="$root/usr/bin/$program" -DARCH="$arch" -P "$source_dir/cmake/check_static_program.cmake" ||
        fail "the image's $program is not a static musl program for $arch"
done
if [ -n "$package_dir" ]; then
    deb=$package_dir/tcp-echo_${version}_${oci_arch}.deb
    mkdir "$work/deb"
    dpkg-deb -x "$deb" "$work/deb"
    for program in tcp-echo-server tcp-echo-client; do
        cmp "$root/usr/bin/$program" "$work/deb/usr/bin/$program" || fail "the image's $program is not $deb's"
    done
fi
echo "layers: the two programs alone, static musl programs for $arch${package_dir:+, those of the .deb}"

readonly listening_line='tcp服务端开始监听12000端口...'
readonly handling_line='tcp服务端开始处理请求...'
readonly handled_line='tcp服务端开始处理请求完毕...'
readonly connected_line='获取127.0.0.1:12000连接成功...'
readonly request='echo data to server ,then to client!!!'

# A runtime makes the mount points it mounts on.
mkdir "$root/proc" "$root/dev"
mkfifo "$work/server.out"
unshare --pid --fork --mount --net --mount-proc="$root/proc" --propagation private -- \
    bash "$0" --container "$root" "$launcher" "$work/bundle/config.json" >"$work/server.out" &
run_pid=$!
exec 3<"$work/server.out"
IFS= read -r -t 30 line <&3 || fail "the server printed no line (it exited or hangs)"
[ "$line" = "$listening_line" ] || fail "the server's first line: '$line'"
# unshare's one child, the namespace's first process, is the server now.
server_pid=$(cat "/proc/$run_pid/task/$run_pid/children")
server_pid=${server_pid% }
ids=$(awk '$1 == "Uid:" || $1 == "Gid:" || $1 == "NSpid:" { print $1, $2, $NF }' "/proc/$server_pid/status" | paste -sd ' ')
[ "$ids" = "Uid: 65534 65534 Gid: 65534 65534 NSpid: $server_pid 1" ] ||
    fail "the server does not run as 65534:65534 and its namespace's first process: $ids"

client_status=0
nsenter --target "$server_pid" --pid --mount --net -- env -i "$(command -v chroot)" --userspec=65534:65534 "$root" \
    ${launcher:+"/${launcher##*/}"} /usr/bin/tcp-echo-client >"$work/client.out" </dev/null || client_status=$?
[ "$client_status" -eq 0 ] || fail "the image's client exited with status $client_status"
{
    printf '%s\n' "$connected_line"
    printf '%s' "$request"
    head -c $((1024 - ${#request})) /dev/zero
    printf '\n'
} | cmp - "$work/client.out" || fail "the client's output differs from the connected line and the 1024-byte echo line"
IFS= read -r -t 30 line <&3 || fail "the server printed no line for the exchange"
[ "$line" = "$handling_line" ] || fail "the server's second line: '$line'"
IFS= read -r -t 30 line <&3 || fail "the server printed no line after the exchange"
[ "$line" = "$handled_line" ] || fail "the server's third line: '$line'"

kill -TERM "$server_pid"
# Its output ends when it does.
read_status=0
IFS= read -r -t 10 line <&3 || read_status=$?
[ "$read_status" -le 128 ] || fail "the server still runs 10 s after SIGTERM, as its namespace's first process"
[ "$read_status" -ne 0 ] || fail "the server printed after SIGTERM: '$line'"
run_status=0
wait "$run_pid" || run_status=$?
run_pid=''
server_pid=
[ "$run_status" -eq 143 ] || fail "the server ended with status $run_status on SIGTERM, not 143"
echo "container run: the server as 65534:65534 and PID 1${launcher:+ under $launcher}, the image's client answered; SIGTERM: status 143"
echo "image checks passed"
