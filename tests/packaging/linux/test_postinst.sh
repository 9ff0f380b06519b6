#!/bin/sh
# Runs the package's postinst on cores in a temporary folder: a regular file owned by root that
# nobody else can write gets cap_net_admin on "configure"; no core, a link, a core that others
# may write or that someone else owns, and the other postinst actions get nothing, and the
# script succeeds in every case (an install never fails over the core).
set -eu
postinst=$1

if [ "$(id -u)" != 0 ]; then
    echo "skipped: granting a capability needs root"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp /bin/true "$dir/probe"
if ! setcap cap_net_admin+ep "$dir/probe" 2>/dev/null; then
    echo "skipped: $dir cannot hold file capabilities"
    exit 77
fi

mkdir "$dir/core"
core="$dir/core/sing-box"
[ "$(grep -c '^core=' "$postinst")" = 1 ] || { echo "FAIL: no single core= line"; exit 1; }
sed "s|^core=.*|core=\"$core\"|" "$postinst" >"$dir/postinst"

cases=0
failures=0
# check NAME ACTION WANT: runs the script with ACTION; WANT is "granted" or "refused".
check() {
    cases=$((cases + 1))
    if ! sh "$dir/postinst" "$2" >"$dir/out" 2>&1; then
        echo "FAIL: $1: the script failed: $(cat "$dir/out")"
        failures=$((failures + 1))
        return
    fi
    if getcap "$core" 2>/dev/null | grep -q 'cap_net_admin'; then
        got=granted
    else
        got=refused
    fi
    if [ "$got" = "$3" ]; then
        echo "ok: $1: $got"
    else
        echo "FAIL: $1: $got, expected $3 ($(cat "$dir/out"))"
        failures=$((failures + 1))
    fi
}
fresh() {
    rm -f "$core" "$dir/target"
    install -m "$1" /bin/true "$core"
}

check "no core" configure refused

fresh 0755
check "root-owned core" configure granted
fresh 0700
check "root-only core" configure granted
fresh 0755
check "an aborted upgrade" abort-upgrade refused
fresh 0775
check "group-writable core" configure refused
fresh 0757
check "world-writable core" configure refused
fresh 0755
chown 65534 "$core"
check "core owned by another user" configure refused
rm -f "$core"
install -m 0755 /bin/true "$dir/target"
ln -s "$dir/target" "$core"
check "core that is a link" configure refused
cases=$((cases + 1))
if getcap "$dir/target" | grep -q cap_net_admin; then
    echo "FAIL: the link's target got the capability"
    failures=$((failures + 1))
fi

echo "postinst: $cases cases, $failures failing"
[ "$failures" = 0 ]
