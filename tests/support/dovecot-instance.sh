#!/bin/bash
# Writes the configuration of a private Dovecot 2.3 for tests under ROOT and runs it in the foreground.
# usage: dovecot-instance.sh ROOT IMAP_PORT IMAPS_PORT CERT KEY [GREETING [OAUTH_TOKEN [MAILBOXES]]]
#   IMAP_PORT    plain port offering STARTTLS; IMAPS_PORT implicit TLS; both on 127.0.0.1 only
#   GREETING     login greeting text, so the caller can tell its own instance from any other
#   OAUTH_TOKEN  when not empty, XOAUTH2 and OAUTHBEARER are offered and accept this bearer token
#   MAILBOXES    the mailbox layout: "standard" (below, the default); "provider": Sent, Drafts, Archive,
#                Junk (\Junk) and "Deleted Items" (\Trash), with no "Trash" and no "Spam"; "namespace":
#                every mailbox under the personal namespace "INBOX." with "." as separator (INBOX.Sent,
#                INBOX.Drafts, INBOX.Trash) and no special-use attribute at all, as Courier keeps them
# User "test", password "secret", Maildir under ROOT/home/test/Maildir, special-use Sent, Drafts,
# Archive, Trash and Junk. As root the mail belongs to uid/gid $MAILUID (default 1500, needs no
# /etc/passwd entry); as any other user Dovecot runs entirely as that user.
# The script ends by exec'ing Dovecot, so its PID is the master's: stop it with SIGTERM.
# Every folder above ROOT must be traversable by the dovecot user (mkdtemp makes 0700 folders).
set -euo pipefail
ROOT=${1:?root}; IMAP_PORT=${2:?imap port}; IMAPS_PORT=${3:?imaps port}; CERT=${4:?cert}; KEY=${5:?key}
GREETING=${6:-Dovecot ready.}; OAUTH_TOKEN=${7:-}; MAILBOXES=${8:-standard}
case "$ROOT" in /*) ;; *) echo "dovecot-instance.sh: ROOT must be absolute" >&2; exit 2 ;; esac

# INBOX's Maildir exists from the start, so messages can be dropped into it before any login.
mkdir -p "$ROOT/run" "$ROOT/state" "$ROOT/home/test/Maildir/cur" "$ROOT/home/test/Maildir/new" \
  "$ROOT/home/test/Maildir/tmp"
chmod 0755 "$ROOT"

if [ "$(id -u)" -eq 0 ]; then
  MAILUID=${MAILUID:-1500}
  MAILGID=$MAILUID
  chown -R "$MAILUID:$MAILGID" "$ROOT/home"
  rootless=""
  chroot_line=""
else
  # Rootless: every service runs as the invoking user, and nothing may chroot.
  MAILUID=$(id -u); MAILGID=$(id -g)
  me=$(id -un)
  group=$(id -gn)
  rootless="default_internal_user = $me
default_internal_group = $group
default_login_user = $me
first_valid_uid = 1
first_valid_gid = 1"
  chroot_line="  chroot ="
fi

echo "test:{PLAIN}secret:$MAILUID:$MAILGID::$ROOT/home/test::" > "$ROOT/passwd"
mechanisms="plain login"
oauth_passdb=""
if [ -n "$OAUTH_TOKEN" ]; then
  # Dovecot hands an OAuth bearer token to the passdb as the password; a passdb of its own keeps
  # the password from passing as a token and the token from passing as a password.
  echo "test:{PLAIN}$OAUTH_TOKEN:$MAILUID:$MAILGID::$ROOT/home/test::" > "$ROOT/oauth-passwd"
  mechanisms="plain login xoauth2 oauthbearer"
  oauth_passdb="passdb {
  driver = passwd-file
  mechanisms = xoauth2 oauthbearer
  args = scheme=PLAIN username_format=%u $ROOT/oauth-passwd
}"
fi

case "$MAILBOXES" in
  standard)
    mailbox_layout='mail_location = maildir:~/Maildir:LAYOUT=fs
namespace inbox {
  inbox = yes
  separator = /
  mailbox Sent {
    special_use = \Sent
    auto = subscribe
  }
  mailbox Drafts {
    special_use = \Drafts
    auto = subscribe
  }
  mailbox Archive {
    special_use = \Archive
    auto = subscribe
  }
  mailbox Trash {
    special_use = \Trash
    auto = subscribe
  }
  mailbox Junk {
    special_use = \Junk
    auto = subscribe
  }
}
'
    ;;
  provider)
    mailbox_layout='mail_location = maildir:~/Maildir:LAYOUT=fs
namespace inbox {
  inbox = yes
  separator = /
  mailbox Sent {
    special_use = \Sent
    auto = subscribe
  }
  mailbox Drafts {
    special_use = \Drafts
    auto = subscribe
  }
  mailbox Archive {
    special_use = \Archive
    auto = subscribe
  }
  mailbox "Deleted Items" {
    special_use = \Trash
    auto = subscribe
  }
  mailbox Junk {
    special_use = \Junk
    auto = subscribe
  }
}'
    ;;
  namespace)
    mailbox_layout='mail_location = maildir:~/Maildir
namespace inbox {
  inbox = yes
  prefix = INBOX.
  separator = .
  mailbox Sent {
    auto = subscribe
  }
  mailbox Drafts {
    auto = subscribe
  }
  mailbox Trash {
    auto = subscribe
  }
}'
    ;;
  *) echo "dovecot-instance.sh: unknown MAILBOXES $MAILBOXES" >&2; exit 2 ;;
esac

cat > "$ROOT/dovecot.conf" <<CONF
base_dir = $ROOT/run
state_dir = $ROOT/state
instance_name = pelso-test-$IMAPS_PORT
protocols = imap
listen = 127.0.0.1
log_path = $ROOT/dovecot.log
login_greeting = $GREETING
disable_plaintext_auth = no
auth_mechanisms = $mechanisms
# Tests try wrong passwords on purpose: answer failed logins at once. The anvil listener closed
# below also turns off the growing per-IP penalty.
auth_failure_delay = 0
mail_max_userip_connections = 100
ssl = yes
ssl_cert = <$CERT
ssl_key = <$KEY
$rootless
passdb {
  driver = passwd-file
  mechanisms = plain login
  args = scheme=PLAIN username_format=%u $ROOT/passwd
}
$oauth_passdb
userdb {
  driver = passwd-file
  args = username_format=%u $ROOT/passwd
}
$mailbox_layout
service anvil {
$chroot_line
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service imap-login {
$chroot_line
  inet_listener imap {
    address = 127.0.0.1
    port = $IMAP_PORT
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = $IMAPS_PORT
    ssl = yes
  }
}
CONF

dovecot=$(command -v dovecot || echo /usr/sbin/dovecot)
exec "$dovecot" -F -c "$ROOT/dovecot.conf"
