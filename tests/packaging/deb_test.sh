#!/usr/bin/env bash
# Checks the Debian package the way an operator meets it: its contents and
# lintian, then, in a throw-away copy of this machine's root (an overlay on
# /, in mount and network namespaces of its own), install, run, upgrade over
# an edited configuration, remove and purge.
# Usage: tests/packaging/deb_test.sh PACKAGE.deb   (as root; 77: cannot run)
# What it cannot show: systemd starting the unit at boot. Without systemd as
# process 1 the scripts only enable the unit; the service is started here by
# hand, as the unit's user, the way the unit starts it.
set -euo pipefail
deb=$(realpath "$1")
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# --- Contents and lintian ---------------------------------------------------
listing=$(dpkg -c "$deb" | awk '{print $1, $2, $6}')
for expected in \
  "-rwxr-xr-x root/root ./usr/bin/pelto" \
  "-rw-r--r-- root/root ./lib/systemd/system/varnoset-pelto.service" \
  "-rw-r--r-- root/root ./etc/varnoset-pelto/conf.json" \
  "-rw-r--r-- root/root ./usr/share/doc/varnoset-pelto/copyright" \
  "-rw-r--r-- root/root ./usr/share/doc/varnoset-pelto/changelog.gz"; do
  grep -qxF -- "$expected" <<<"$listing" || fail "dpkg -c lacks: $expected"$'\n'"$listing"
done
# The tools built for the tests never ship.
if grep -q "eventlog\|wevtapi\|_test" <<<"$listing"; then fail "a test tool is packed:"$'\n'"$listing"; fi
[ "$(dpkg-deb -I "$deb" conffiles)" = /etc/varnoset-pelto/conf.json ] ||
  fail "the configuration is not a conffile"
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" || fail "lintian reports errors"
else
  echo "lintian is missing: not checked" >&2
fi

# --- A throw-away root ------------------------------------------------------
if [ "$(id -u)" -ne 0 ] || ! unshare --mount --net true 2>/dev/null; then
  echo "SKIP: needs root and namespaces for the throw-away root" >&2
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$deb" "$work/package.deb"
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
ip link set lo up
# A collector stand-in: validation connects to 127.0.0.1:24224 and waits
# for the acknowledgement of a message without records, in JSON or msgpack.
python3 -c '
import re, socket, threading
def serve(c):
    data = b""
    while True:
        got = c.recv(65536)
        if not got:
            return
        data += got
        while True:
            m = re.search(rb"\"chunk\":\"([^\"]+)\"", data)
            if m:
                c.sendall(b"{\"ack\":\"" + m.group(1) + b"\"}")
                data = data[m.end():]
                continue
            m = re.search(rb"\xa5chunk(?:([\xa0-\xbf])|\xd9(.))", data, re.S)
            if not m:
                break
            size = (m.group(1)[0] & 0x1f) if m.group(1) else m.group(2)[0]
            if len(data) < m.end() + size:
                break
            chunk = data[m.end():m.end() + size]
            head = bytes([0xa0 | size]) if size < 32 else bytes([0xd9, size])
            c.sendall(b"\x81\xa3ack" + head + chunk)
            data = data[m.end() + size:]
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 24224)); s.listen(16)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
' &
listener=$!
trap 'kill $listener 2>/dev/null || true' EXIT
# Never the host's services: start and stop requests are refused.
printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
chmod 0755 /usr/sbin/policy-rc.d

dpkg -i /package.deb >/dpkg.log 2>&1 || { cat /dpkg.log; fail "dpkg -i"; }
pelto -version | grep -q "^Varnoset-Pelto " || fail "pelto -version"
id -nG varnoset-pelto | tr ' ' '\n' | grep -qx adm || fail "the user is not in adm"
[ "$(stat -c '%U %a' /var/lib/varnoset-pelto)" = "varnoset-pelto 750" ] || fail "state directory: $(stat -c '%U %a' /var/lib/varnoset-pelto)"
[ -L /etc/systemd/system/multi-user.target.wants/varnoset-pelto.service ] || fail "the unit is not enabled"
as_service() { setpriv --reuid varnoset-pelto --regid varnoset-pelto --init-groups "$@"; }
conf=/etc/varnoset-pelto/conf.json
as_service pelto -dir /var/lib/varnoset-pelto -conf $conf validate >/validate.log 2>&1 || { cat /validate.log; fail "the example does not validate"; }

# The service as the unit starts it: as its user, standard input not a terminal.
as_service pelto -dir /var/lib/varnoset-pelto -conf $conf </dev/null >/dev/null 2>&1 &
agent=$!
for _ in $(seq 600); do
  [ -f $conf.backup ] && [ -f /var/lib/varnoset-pelto/logs.txt ] && break
  kill -0 $agent 2>/dev/null || break
  sleep 0.1
done
[ -f $conf.backup ] || { cat /var/lib/varnoset-pelto/logs.txt 2>/dev/null; fail "the service could not keep its configuration's backup"; }
kill -TERM $agent
wait $agent || true

# An upgrade keeps an edited configuration and the state.
sed -i 's/"machine_id": ""/"machine_id": "edited"/' $conf
dpkg -i /package.deb >/dpkg.log 2>&1 || { cat /dpkg.log; fail "dpkg -i over itself"; }
grep -q '"edited"' $conf || fail "the upgrade replaced the edited configuration"
[ -f /var/lib/varnoset-pelto/logs.txt ] || fail "the upgrade lost the state"

dpkg -r varnoset-pelto >/dpkg.log 2>&1 || { cat /dpkg.log; fail "dpkg -r"; }
[ ! -e /usr/bin/pelto ] || fail "remove left the executable"
[ -f /var/lib/varnoset-pelto/logs.txt ] || fail "remove took the state"
grep -q '"edited"' $conf || fail "remove took the configuration"
dpkg -P varnoset-pelto >/dpkg.log 2>&1 || { cat /dpkg.log; fail "dpkg -P"; }
[ ! -e /var/lib/varnoset-pelto ] || fail "purge left the state"
[ ! -e /etc/varnoset-pelto ] || fail "purge left the configuration: $(ls -la /etc/varnoset-pelto)"
echo "inside: ok"
INSIDE

# The overlay's layers live on a tmpfs of this namespace: the upper layer
# cannot be on the file system the overlay covers.
unshare --mount --net --pid --fork bash -euo pipefail -c '
  work=$1
  mount --make-rprivate /
  layers=$work/layers
  mkdir "$layers"
  mount -t tmpfs tmpfs "$layers"
  mkdir "$layers/upper" "$layers/scratch" "$layers/root"
  cp "$work/package.deb" "$work/inside.sh" "$layers/upper/"
  mount -t overlay overlay -o lowerdir=/,upperdir="$layers/upper",workdir="$layers/scratch" "$layers/root"
  mount --rbind /dev "$layers/root/dev"
  mount -t proc proc "$layers/root/proc"
  # Hides /run/systemd/system: no service manager, as in a container.
  mount -t tmpfs tmpfs "$layers/root/run"
  exec chroot "$layers/root" bash /inside.sh
' _ "$work"
echo "deb package: ok"
