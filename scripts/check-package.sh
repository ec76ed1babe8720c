#!/usr/bin/env bash
# Checks the packages that `cmake --workflow --preset package` (or
# package-arm64) made:
#  - the .deb's control fields (Built-Using naming the musl it was built
#    with), file list, owners and modes; lintian, with the overrides that the
#    package installs, finds nothing, even pedantic;
#  - its maintainer scripts: what each calls, with systemd running (stand-ins
#    for systemctl, deb-systemd-invoke and deb-systemd-helper, in a mount
#    namespace where /run/systemd/system exists) and without;
#  - installed with dpkg -i, on this machine without systemd running: both
#    programs are static musl programs for the package's architecture
#    (cmake/check_static_program.cmake) and stripped; the end-to-end test
#    (tests/e2e_test.cpp), built in BUILD_DIR/installed-tests, passes against
#    them, under qemu-ARCH-static for another architecture; man finds both
#    pages; systemd-analyze verifies both units, which the install neither
#    enabled nor started;
#  - removed with dpkg -r: none of its files remains;
#  - installed again, both units enabled with systemctl, then purged with
#    dpkg --purge, in a mount namespace whose /etc/systemd/system and
#    /var/lib/systemd are its own: no enable link, no record of
#    deb-systemd-helper's and none of dpkg's is left;
#  - the .tar.gz holds the same files, and the same programs.
# Usage, as root: scripts/check-package.sh [BUILD_DIR]   (default build/package)
# It installs and then purges the package tcp-echo on this machine.
set -euo pipefail
export LC_ALL=C

fail() {
    echo "check-package: $*" >&2
    exit 1
}

# The maintainer scripts of the .deb unpacked in $1, each run as dpkg runs
# it (the arguments of each case below) with stand-ins for systemctl,
# deb-systemd-invoke and deb-systemd-helper that only note how they were
# called (deb-systemd-helper's as if each unit were recorded and enabled).
# With systemd running ($2 = running) in a mount namespace of this script's
# own, where an empty /run holds /run/systemd/system; otherwise as this
# machine has it, and then deb-systemd-helper alone is called.
maintainer_scripts() {
    local control=$1 systemd=$2 stubs log
    stubs=$(mktemp -d)
    log=$stubs/calls
    for tool in systemctl deb-systemd-invoke deb-systemd-helper; do
        printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$log" >"$stubs/$tool"
        chmod +x "$stubs/$tool"
    done
    if [ "$systemd" = running ]; then
        mount -t tmpfs tmpfs /run
        mkdir -p /run/systemd/system
    fi
    local reload='systemctl --system daemon-reload'
    local units='tcp-echo-server.service tcp-echo-server.socket'
    local state='' unit
    for unit in $units; do
        state+="deb-systemd-helper debian-installed $unit;deb-systemd-helper unmask $unit;"
        state+="deb-systemd-helper --quiet was-enabled $unit;deb-systemd-helper enable $unit;"
        state+="deb-systemd-helper update-state $unit;"
    done
    local script args expected calls
    # script|arguments|calls expected with systemd running (; between two)
    while IFS='|' read -r script args expected; do
        : >"$log"
        # shellcheck disable=SC2086
        PATH=$stubs:$PATH sh "$control/$script" $args || fail "$script $args exited with status $?"
        if [ "$systemd" != running ]; then
            expected=$(tr ';' '\n' <<<"$expected" | { grep '^deb-systemd-helper ' || true; } | paste -sd ';')
        fi
        calls=$(paste -sd ';' "$log")
        [ "$calls" = "$expected" ] || fail "$script $args, systemd $systemd: called '$calls', not '$expected'"
        calls=${expected/"${state%;}"/deb-systemd-helper: the enable state of each unit}
        echo "  $script $args: ${calls:-nothing}"
    done <<EOF
postinst|configure|$state$reload
postinst|configure 1.0.0|$state$reload;deb-systemd-invoke try-restart tcp-echo-server.service
postinst|abort-upgrade 1.2.0|$state$reload;deb-systemd-invoke try-restart tcp-echo-server.service
prerm|remove|deb-systemd-invoke stop tcp-echo-server.socket tcp-echo-server.service
prerm|upgrade 1.2.0|
postrm|remove|$reload
postrm|purge|deb-systemd-helper purge $units;$reload
postrm|upgrade 1.2.0|$reload
EOF
    rm -rf "$stubs"
}

# The package installed from the .deb $1, both units enabled, then purged:
# nothing of it may be left. Run in a mount namespace of its own, where
# the enable links and deb-systemd-helper's records are on empty tmpfs
# mounts, so that this machine's are neither seen nor changed.
enable_then_purge() {
    local deb=$1 left
    mount -t tmpfs tmpfs /etc/systemd/system
    mkdir -p /var/lib/systemd
    mount -t tmpfs tmpfs /var/lib/systemd
    dpkg -i "$deb" >/dev/null
    systemctl enable tcp-echo-server.socket tcp-echo-server.service 2>/dev/null || fail "systemctl enable failed"
    [ -L /etc/systemd/system/sockets.target.wants/tcp-echo-server.socket ] || fail "systemctl enable made no link"
    dpkg --purge tcp-echo >/dev/null
    left=$(find /etc/systemd/system /var/lib/systemd -name '*tcp-echo*')
    [ -z "$left" ] || fail "left after the purge: $left"
    if dpkg-query -W tcp-echo >/dev/null 2>&1 || compgen -G '/var/lib/dpkg/info/tcp-echo.*' >/dev/null; then
        fail "dpkg still has a record of tcp-echo after the purge"
    fi
}

case "${1:-}" in
--enable-then-purge)
    enable_then_purge "$2"
    exit 0
    ;;
--maintainer-scripts)
    maintainer_scripts "$2" "$3"
    exit 0
    ;;
esac

[ "$(id -u)" -eq 0 ] || fail "run as root: it installs and removes the package"
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/package}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
arch=$(sed -n 's/^TCP_MUSL_ARCH:[A-Z]*=//p' "$build/CMakeCache.txt")
case $arch in
x86_64) deb_arch=amd64 ;;
aarch64) deb_arch=arm64 ;;
*) fail "no musl architecture (TCP_MUSL_ARCH) in $build/CMakeCache.txt: '$arch'" ;;
esac
# Programs for another architecture than this machine's run under qemu.
launcher=
if [ "$arch" != "$(uname -m)" ]; then
    launcher=$(command -v "qemu-$arch-static") || fail "qemu-$arch-static is needed to run the $arch programs"
fi
deb=$build/tcp-echo_${version}_${deb_arch}.deb
top=tcp-echo-${version}-Linux-${arch}
tarball=$build/$top.tar.gz
[ -f "$deb" ] || fail "$deb is missing"
[ -f "$tarball" ] || fail "$tarball is missing"
work=$(mktemp -d)
cleanup() {
    # Leave the machine as it was, also when a check failed half-way.
    if dpkg-query -W tcp-echo >/dev/null 2>&1; then
        dpkg --purge tcp-echo >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The package's files, relative to its prefix, as `ls -l` would show their
# type and mode, owned by root:root; each directory on the way is drwxr-xr-x.
sort -k 2 >"$work/expected-files" <<'EOF'
-rwxr-xr-x bin/tcp-echo-client
-rwxr-xr-x bin/tcp-echo-server
-rw-r--r-- lib/systemd/system/tcp-echo-server.service
-rw-r--r-- lib/systemd/system/tcp-echo-server.socket
-rw-r--r-- share/doc/tcp-echo/README.md
-rw-r--r-- share/doc/tcp-echo/changelog.gz
-rw-r--r-- share/doc/tcp-echo/copyright
-rw-r--r-- share/lintian/overrides/tcp-echo
-rw-r--r-- share/man/man1/tcp-echo-client.1.gz
-rw-r--r-- share/man/man1/tcp-echo-server.1.gz
EOF

# Lists an archive's entries from `tar -tv` as "MODE PATH" (with a link's
# target), below PREFIX; checks that each is root's and that every
# directory is drwxr-xr-x.
list_entries() {
    local prefix=$1
    awk -v prefix="$prefix" '
        $2 != "root/root" { print "not root/root: " $0 > "/dev/stderr"; bad = 1 }
        {
            path = $6; for (i = 7; i <= NF; i++) path = path " " $i
            sub(/^\.\//, "", path)
            if (path == "") next
            if (index(path, prefix) != 1) { print "outside " prefix ": " $0 > "/dev/stderr"; bad = 1; next }
            path = substr(path, length(prefix) + 1)
            if ($1 ~ /^d/) {
                if ($1 != "drwxr-xr-x") { print "directory mode: " $0 > "/dev/stderr"; bad = 1 }
                next
            }
            print $1, path
        }
        END { exit bad }' | sort -k 2
}

echo "checking $deb"
dpkg-deb -c "$deb" >"$work/deb-contents"
list_entries usr/ <"$work/deb-contents" >"$work/deb-files" || fail "bad owners or modes in $deb"
diff -u "$work/expected-files" "$work/deb-files" || fail "$deb does not hold the expected files"
for field in Package:tcp-echo Version:"$version" Architecture:"$deb_arch" Section:net Priority:optional; do
    value=$(dpkg-deb -f "$deb" "${field%%:*}")
    [ "$value" = "${field#*:}" ] || fail "control field ${field%%:*} is '$value', not '${field#*:}'"
done
for field in Maintainer Description; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "control field $field is missing"
done
# Static programs need no shared library, so no Depends (the maintainer
# scripts' deb-systemd-invoke is in init-system-helpers, which is essential).
[ -z "$(dpkg-deb -f "$deb" Depends)" ] || fail "the package has a Depends field"
# They carry musl's code, which Built-Using names with the exact version of
# the musl source package that musl-dev (of their architecture) came from.
built_using="musl (= $(dpkg-query --show --showformat='${source:Version}' "musl-dev:$deb_arch"))"
[ "$(dpkg-deb -f "$deb" Built-Using)" = "$built_using" ] ||
    fail "control field Built-Using is '$(dpkg-deb -f "$deb" Built-Using)', not '$built_using'"
dpkg-deb --ctrl-tarfile "$deb" | tar -tv | awk '$NF != "./" { print $1, $NF }' | sort -k 2 >"$work/control-members"
diff -u - "$work/control-members" <<'EOF' || fail "unexpected control members or modes"
-rw-r--r-- ./control
-rw-r--r-- ./md5sums
-rwxr-xr-x ./postinst
-rwxr-xr-x ./postrm
-rwxr-xr-x ./prerm
EOF
echo "control: the fields, Built-Using: $built_using, and the maintainer scripts postinst, prerm and postrm"

# The package's own overrides (usr/share/lintian/overrides/tcp-echo) give
# each accepted tag with its reason: plain lintian, and pedantic lintian
# with its informational tags, find nothing.
lintian "$deb" || fail "lintian $deb exited with status $?"
lintian --fail-on error,warning,info --display-info --pedantic "$deb" || fail "pedantic lintian found tags"
echo "lintian: nothing, plain or pedantic, with the package's overrides"

dpkg-deb --control "$deb" "$work/control"
for systemd in running absent; do
    echo "maintainer scripts, systemd $systemd:"
    if [ "$systemd" = running ]; then
        unshare --mount --propagation private -- bash "$0" --maintainer-scripts "$work/control" "$systemd"
    else
        [ ! -d /run/systemd/system ] || fail "systemd runs on this machine: the scripts cannot be tried without it"
        bash "$0" --maintainer-scripts "$work/control" "$systemd"
    fi
done

echo "installing $deb (its maintainer scripts run without systemd)"
dpkg -i "$deb"
# The programs that the test below runs are the musl ones: static, with
# no interpreter and no GNU ABI note, built for the package's architecture.
for program in tcp-echo-server tcp-echo-client; do
    cmake -DPROGRAM="/usr/bin/$program" -DARCH="$arch" -P "$source_dir/cmake/check_static_program.cmake" ||
        fail "/usr/bin/$program is not a static musl program for $arch"
    description=$(file -b "/usr/bin/$program")
    case $description in
    *"statically linked"*", stripped"*) ;;
    *) fail "/usr/bin/$program is not a stripped static program: $description" ;;
    esac
done
# The end-to-end test, against the installed programs.
tests_build=$build/installed-tests
cmake -S "$source_dir" -B "$tests_build" -DTCP_BUILD_TESTS=ON -DTCP_PROGRAMS_DIR=/usr/bin \
    ${launcher:+-DTCP_PROGRAM_LAUNCHER="$launcher"} >/dev/null
cmake --build "$tests_build" --target e2e_test -j 8 >/dev/null
ctest --test-dir "$tests_build" -R '^EndToEnd\.' --output-on-failure --no-tests=error ||
    fail "the end-to-end test failed against the installed programs"

for page in tcp-echo-server tcp-echo-client; do
    found=$(man -w "$page") || fail "man does not find $page(1)"
    [ "$found" = "/usr/share/man/man1/$page.1.gz" ] || fail "man -w $page gives $found"
done
echo "man: both pages found"

units=/usr/lib/systemd/system
grep -qx 'ExecStart=/usr/bin/tcp-echo-server' "$units/tcp-echo-server.service" ||
    fail "tcp-echo-server.service does not start /usr/bin/tcp-echo-server"
grep -qx 'ListenStream=127.0.0.1:12000' "$units/tcp-echo-server.socket" ||
    fail "tcp-echo-server.socket does not listen on 127.0.0.1:12000"
for unit in tcp-echo-server.service tcp-echo-server.socket; do
    # verify reports an unknown or bad setting without failing: any line
    # about the units fails the check (lines about the machine's other units
    # do not).
    verify_output=$(systemd-analyze verify "$units/$unit" 2>&1) || fail "systemd-analyze verify $unit failed: $verify_output"
    [ -z "$verify_output" ] || printf '%s\n' "$verify_output"
    if grep -q 'tcp-echo' <<<"$verify_output"; then
        fail "systemd-analyze verify has findings for $unit"
    fi
    if compgen -G "/etc/systemd/system/*.wants/$unit" >/dev/null; then
        fail "installing the package enabled $unit"
    fi
done
echo "systemd-analyze verify: no findings for either unit; neither enabled"
# Not a check: the exposure score that systemd gives the service's
# sandboxing (it rates the process a unit runs, so the service alone).
systemd-analyze security --offline=yes "$units/tcp-echo-server.service" | tail -n 1 || true

mkdir "$work/deb-bin"
cp /usr/bin/tcp-echo-server /usr/bin/tcp-echo-client "$work/deb-bin/"
dpkg -L tcp-echo >"$work/listed"
echo "dpkg -L tcp-echo:"
sed 's/^/  /' "$work/listed"
# What must go with the package: every file, link, and directory that is
# the package's alone.
: >"$work/own"
while IFS= read -r path; do
    # The archive's top directory, which dpkg lists as /.
    [ "$path" != /. ] || continue
    if [ -L "$path" ] || [ ! -d "$path" ]; then
        echo "$path" >>"$work/own"
    elif [ "$(dpkg-query -S "$path" | tr ',' '\n' | grep -c .)" -eq 1 ]; then
        echo "$path" >>"$work/own"
    fi
done <"$work/listed"
grep -qx /usr/share/doc/tcp-echo "$work/own" || fail "/usr/share/doc/tcp-echo is not the package's own"
echo "removing it (its maintainer scripts run without systemd)"
dpkg -r tcp-echo
while IFS= read -r path; do
    if [ -e "$path" ] || [ -L "$path" ]; then
        fail "$path remains after dpkg -r"
    fi
done <"$work/own"
echo "dpkg -r: none of its $(wc -l <"$work/own") files and own directories remains"
echo "installing it again, enabling both units, purging it (in a mount namespace of its own)"
unshare --mount --propagation private -- bash "$0" --enable-then-purge "$deb"
echo "dpkg --purge: no enable link, no record of deb-systemd-helper's or of dpkg's left"

echo "checking $tarball"
tar -tvzf "$tarball" >"$work/tar-contents"
list_entries "$top/" <"$work/tar-contents" >"$work/tar-files" || fail "bad owners or modes in $tarball"
diff -u "$work/expected-files" "$work/tar-files" || fail "$tarball does not hold the expected files"
# Its programs are the very ones that the .deb installed and ran.
tar -xzf "$tarball" -C "$work" "$top/bin"
for program in tcp-echo-server tcp-echo-client; do
    cmp "$work/$top/bin/$program" "$work/deb-bin/$program" || fail "$tarball's $program is not the .deb's"
done
echo "the .tar.gz: the same files, and the .deb's programs"
echo "package checks passed"
