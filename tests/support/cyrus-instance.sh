#!/bin/bash
# Writes the configuration of a private Cyrus IMAP 3.6 for tests under ROOT and runs its master process
# in the foreground.
# usage: cyrus-instance.sh ROOT IMAP_PORT IMAPS_PORT CERT KEY PEERS_DIR SERVERNAME [FOLDERS]
#   IMAP_PORT    plain port offering STARTTLS (plain-text LOGIN allowed); IMAPS_PORT implicit TLS
#   PEERS_DIR    where scripts/bootstrap unpacked cyrus-imapd (usr/lib/cyrus/bin/imapd)
#   SERVERNAME   the name in the greeting, so the caller can tell its own instance from any other
#   FOLDERS      mailboxes made with the user's INBOX at the first login, "|"-separated; each of Sent,
#                Drafts, Trash, Junk and Archive gets its special-use flag. Empty: INBOX alone.
# User "test", password "secret" (SASL database ROOT/sasldb2); "/" is the separator and the personal
# namespace has no prefix, as Cyrus 3 has it by default.
# Cyrus runs as its own user "cyrus" (Debian's cyrus-common makes it), so this needs root: the master
# changes to that user itself. The script ends by exec'ing the master: stop it with SIGTERM.
set -euo pipefail
ROOT=${1:?root}; IMAP_PORT=${2:?imap port}; IMAPS_PORT=${3:?imaps port}; CERT=${4:?cert}; KEY=${5:?key}
PEERS=${6:?peers dir}; SERVERNAME=${7:?server name}; FOLDERS=${8-Sent|Drafts|Trash|Junk|Archive}
case "$ROOT" in /*) ;; *) echo "cyrus-instance.sh: ROOT must be absolute" >&2; exit 2 ;; esac
imapd=$PEERS/usr/lib/cyrus/bin/imapd
[ -x "$imapd" ] || { echo "cyrus-instance.sh: no Cyrus imapd in $PEERS: run scripts/bootstrap" >&2; exit 3; }
[ "$(id -u)" -eq 0 ] || { echo "cyrus-instance.sh: Cyrus changes to its own user: run as root" >&2; exit 3; }

mkdir -p "$ROOT/conf" "$ROOT/spool" "$ROOT/run"
# The master changes to the cyrus user: it must reach the key and everything under ROOT.
install -m 0600 -o cyrus "$KEY" "$ROOT/server.key"
install -m 0644 "$CERT" "$ROOT/server.crt"

special=""
[ -z "$FOLDERS" ] || special="autocreate_inbox_folders: $FOLDERS
autocreate_subscribe_folders: $FOLDERS"$'\n'
IFS='|' read -r -a folders <<<"$FOLDERS"
for f in "${folders[@]}"; do
  case "$f" in
    Sent|Drafts|Trash|Junk|Archive) special+="xlist-$(echo "$f" | tr 'A-Z' 'a-z'): $f"$'\n' ;;
  esac
done

cat > "$ROOT/imapd.conf" <<CONF
configdirectory: $ROOT/conf
partition-default: $ROOT/spool
servername: $SERVERNAME
admins: cyrus
allowplaintext: yes
sasl_pwcheck_method: auxprop
sasl_auxprop_plugin: sasldb
sasl_sasldb_path: $ROOT/sasldb2
sasl_mech_list: PLAIN LOGIN
tls_server_cert: $ROOT/server.crt
tls_server_key: $ROOT/server.key
syslog_prefix: pelso-test-cyrus
autocreate_quota: 0
$special
CONF

bin=/usr/lib/cyrus/bin
cat > "$ROOT/cyrus.conf" <<CONF
START {
  recover cmd="$bin/ctl_cyrusdb -C $ROOT/imapd.conf -r"
}
SERVICES {
  imap cmd="$imapd -C $ROOT/imapd.conf" listen="127.0.0.1:$IMAP_PORT" prefork=0
  imaps cmd="$imapd -s -C $ROOT/imapd.conf" listen="127.0.0.1:$IMAPS_PORT" prefork=0
}
EVENTS {
}
CONF

# The SASL realm of a login without a domain is the server's name.
echo secret | saslpasswd2 -p -c -f "$ROOT/sasldb2" -u "$SERVERNAME" test
chown -R cyrus:mail "$ROOT"
chmod 0755 "$ROOT"
exec "$bin/master" -C "$ROOT/imapd.conf" -M "$ROOT/cyrus.conf" -p "$ROOT/run/master.pid"
