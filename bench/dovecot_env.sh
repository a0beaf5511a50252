# Sourced by the benchmark scripts: a private Dovecot on free loopback ports with a test CA, stopped and
# removed on exit. Sets: root, work, imaps_port, maildir, doveconf. User "test", password "secret".
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d /tmp/pelso-bench.XXXXXX)
chmod 0755 "$work"
dovecot_pid=""
cleanup() {
  [ -n "$dovecot_pid" ] && kill "$dovecot_pid" 2>/dev/null && wait "$dovecot_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
imap_port=$(free_port)
imaps_port=$(free_port)

"$root/tests/support/make-test-ca.sh" "$work/ca" >/dev/null
chmod 0644 "$work/ca/server.key"
"$root/tests/support/dovecot-instance.sh" "$work/dovecot" "$imap_port" "$imaps_port" \
  "$work/ca/server.crt" "$work/ca/server.key" >"$work/dovecot.out" 2>&1 &
dovecot_pid=$!
for _ in $(seq 1 500); do (exec 3<>"/dev/tcp/127.0.0.1/$imaps_port") 2>/dev/null && break; sleep 0.02; done
maildir=$work/dovecot/home/test/Maildir
doveconf=$work/dovecot/dovecot.conf

# Makes the messages written into $maildir/cur known to Dovecot.
resync_inbox() {
  [ "$(id -u)" -eq 0 ] && chown -R 1500:1500 "$maildir"
  doveadm -c "$doveconf" force-resync -u test INBOX
}
