#!/bin/bash
# Writes the configuration of a private Courier-IMAP 5.0 for tests under ROOT and runs it in the
# foreground.
# usage: courier-instance.sh ROOT IMAP_PORT IMAPS_PORT CERT KEY PEERS_DIR
#   IMAP_PORT    plain port offering STARTTLS (plain-text LOGIN allowed); IMAPS_PORT implicit TLS
#   PEERS_DIR    where scripts/bootstrap unpacked courier-imap (usr/bin/imapd, usr/lib/courier/courier/imaplogin)
# User "test", password "secret", Maildir under ROOT/home/test/Maildir with the folders people's clients
# leave there: INBOX.Sent, INBOX.Drafts and INBOX.Trash (Courier keeps every folder under "INBOX." with
# "." as separator, and has no special-use flags).
# Courier's login process asks its authentication daemon through a socket whose path is compiled in
# (/run/courier/authdaemon), and the daemon reads /etc/courier: both are this instance's own folders,
# bound there in a mount namespace of its own. The servers run in a PID namespace of their own too, so
# that they all end with this script (their listeners leave its process group). The mail belongs to uid
# $MAILUID (default: Debian's courier user, whose name the file notification library needs).
# Needs root: the login process calls setgroups() when it changes to the mail user, which an unprivileged
# user namespace refuses.
# The script ends by exec'ing into the namespaces: stop its process group with SIGTERM.
set -euo pipefail
ROOT=${1:?root}; IMAP_PORT=${2:?imap port}; IMAPS_PORT=${3:?imaps port}; CERT=${4:?cert}; KEY=${5:?key}
PEERS=${6:?peers dir}
case "$ROOT" in /*) ;; *) echo "courier-instance.sh: ROOT must be absolute" >&2; exit 2 ;; esac

if [ -z "${PELSO_COURIER_INSIDE:-}" ]; then
  imaplogin=$PEERS/usr/lib/courier/courier/imaplogin
  [ -x "$imaplogin" ] || { echo "courier-instance.sh: no Courier imaplogin in $PEERS: run scripts/bootstrap" >&2; exit 3; }
  [ "$(id -u)" -eq 0 ] || { echo "courier-instance.sh: Courier's login changes users: run as root" >&2; exit 3; }
  mkdir -p "$ROOT/etc/shared" "$ROOT/run/authdaemon" "$ROOT/home/test"
  chmod 0755 "$ROOT"
  home=$ROOT/home/test
  [ -d "$home/Maildir" ] || {
    maildirmake.courier "$home/Maildir"
    for f in Sent Drafts Trash; do maildirmake.courier -f "$f" "$home/Maildir"; done
  }
  cat "$KEY" "$CERT" > "$ROOT/server.pem"
  chmod 0600 "$ROOT/server.pem"
  MAILUID=${MAILUID:-$(id -u courier)}
  MAILGID=$(id -g "$MAILUID" 2>/dev/null || echo "$MAILUID")
  chown -R "$MAILUID:$MAILGID" "$home"
  printf 'test\tuid=%s|gid=%s|home=%s|mail=%s|systempw=%s\n' "$MAILUID" "$MAILGID" "$home" "$home/Maildir" \
    "$(openssl passwd -5 secret)" > "$ROOT/etc/userdb"
  chmod 0700 "$ROOT/etc"
  chmod 0600 "$ROOT/etc/userdb"
  cat > "$ROOT/etc/authdaemonrc" <<CONF
authmodulelist="authuserdb"
daemons=1
authdaemonvar=/run/courier/authdaemon
DEBUG_LOGIN=0
DEFAULTOPTIONS=""
LOGGEROPTS=""
CONF
  export PELSO_COURIER_INSIDE=1
  exec unshare -m -p -f --kill-child "$0" "$@"
fi

# Inside the namespaces, as PID 1: a signal from outside arrives only with a handler, and when this shell
# ends the kernel ends every process of the namespace.
trap 'exit 0' TERM INT
mount --bind "$ROOT/etc" /etc/courier
mount --bind "$ROOT/run" /run/courier
makeuserdb
/usr/lib/courier/courier-authlib/authdaemond &

# The settings of Debian's /etc/courier/imapd and imapd-ssl, which its init script exports.
capability="IMAP4rev1 UIDPLUS CHILDREN NAMESPACE THREAD=ORDEREDSUBJECT THREAD=REFERENCES SORT QUOTA IDLE"
export IMAP_CAPABILITY="$capability" IMAP_CAPABILITY_TLS="$capability AUTH=PLAIN" IMAP_KEYWORDS=1 IMAP_ACL=1 \
  IMAP_PROXY=0 IMAP_IDLE_TIMEOUT=60 IMAP_MAILBOX_SANITY_CHECK=1 IMAP_DISABLETHREADSORT=0 IMAP_CHECK_ALL_FOLDERS=0 \
  IMAP_OBSOLETE_CLIENT=0 IMAP_UMASK=022 IMAP_ULIMITD=131072 IMAP_USELOCKS=1 IMAP_SHAREDINDEXFILE=/etc/courier/shared/index \
  IMAP_ENHANCEDIDLE=0 IMAP_TRASHFOLDERNAME=Trash IMAP_EMPTYTRASH=Trash:7 IMAP_MOVE_EXPUNGE_TO_TRASH=0 \
  MAILDIRPATH=Maildir IMAP_TLS_REQUIRED=0 COURIERTLS=/usr/bin/couriertls TLS_CERTFILE="$ROOT/server.pem" \
  TLS_DHPARAMS=/etc/courier/dhparams.pem TLS_VERIFYPEER=NONE TLS_PROTOCOL=TLS1_2+ TLS_STARTTLS_PROTOCOL=TLS1_2+
tcpd=(couriertcpd -address=127.0.0.1 -nodnslookup -noidentlookup -maxprocs=100 -maxperip=100)
"${tcpd[@]}" "$IMAP_PORT" "$PEERS/usr/lib/courier/courier/imaplogin" "$PEERS/usr/bin/imapd" Maildir &
"${tcpd[@]}" "$IMAPS_PORT" /usr/bin/couriertls -server -tcpd "$PEERS/usr/lib/courier/courier/imaplogin" \
  "$PEERS/usr/bin/imapd" Maildir &
wait -n
