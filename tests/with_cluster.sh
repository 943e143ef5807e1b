#!/usr/bin/env bash
# Usage: tests/with_cluster.sh CMD [ARGS...]
#
# Starts a throwaway PostgreSQL server from Debian's `postgresql` package, runs
# CMD with the server's coordinates in the environment, then stops the server
# and deletes everything it made, whether CMD succeeded, failed or was
# interrupted. Exits with CMD's status. Run it as root (the server itself runs
# as the `postgres` user) or as an ordinary user (the server then runs as that
# user).
#
# Exported to CMD:
#   ZUN_TEST_HOST            127.0.0.1 (named by the server certificate)
#   ZUN_TEST_HOST_ALT        127.0.0.2, the same server under an address the
#                            server certificate does not name: verify-full
#                            fails there while verify-ca passes
#   ZUN_TEST_PORT            TCP port, the same on both addresses
#   ZUN_TEST_SOCKET_DIR      directory of the server's Unix socket
#   ZUN_TEST_DB              zun_test (owned by zun_trust; has citext, hstore)
#   ZUN_TEST_PASSWORD        password of every password role
#                            (input: ZUN_TEST_PASSWORD, default zun-secret)
#   ZUN_TEST_SERVER_VERSION  server major version, e.g. 15
#   ZUN_TEST_CA              CA certificate that signed the server certificate
#                            and the client certificate; the server trusts it
#                            for client certificates
#   ZUN_TEST_OTHER_CA        a CA that signed nothing the server uses
#   ZUN_TEST_SERVER_CERT     the server's certificate (CN=localhost, for
#   ZUN_TEST_SERVER_KEY      127.0.0.1) and its key, owned by
#                            ZUN_TEST_SERVER_USER: for a pooler in front of
#                            the server that takes TLS from its clients
#   ZUN_TEST_CLIENT_CERT     client certificate, CN=zun_cert, signed by ZUN_TEST_CA
#   ZUN_TEST_CLIENT_KEY      its key (mode 0600, owned by the invoking user)
#   ZUN_TEST_OTHER_CLIENT_CERT  client certificate, CN=zun_cert, signed by
#   ZUN_TEST_OTHER_CLIENT_KEY   ZUN_TEST_OTHER_CA (the server refuses it)
#   ZUN_TEST_USER_TRUST      zun_trust: trust, TCP (TLS or not) and Unix socket;
#                            member of pg_signal_backend
#   ZUN_TEST_USER_PASSWORD   zun_password: cleartext password, TCP and socket
#   ZUN_TEST_USER_MD5        zun_md5: md5 (password stored as an MD5 hash),
#                            TCP and socket
#   ZUN_TEST_USER_SCRAM      zun_scram: scram-sha-256, TCP and socket; over TLS
#                            the server offers SCRAM-SHA-256-PLUS
#   ZUN_TEST_USER_CERT       zun_cert: client certificate, TLS over TCP only
#   ZUN_TEST_USER_NOSSL      zun_nossl: scram-sha-256, TCP without TLS only
#   ZUN_TEST_USER_SSL        zun_ssl: scram-sha-256, TCP with TLS only
#   ZUN_TEST_BIN_DIR         the server's binaries (pg_ctl, psql), and
#   ZUN_TEST_DATA_DIR        its data directory, for tests that stop or
#   ZUN_TEST_SERVER_LOG      restart the server: run pg_ctl as
#   ZUN_TEST_SERVER_USER     ZUN_TEST_SERVER_USER (from /) and pass it
#                            -l ZUN_TEST_SERVER_LOG; the port is kept. Clean-up
#                            stops whichever server then runs on the directory.
# Every role may create objects in zun_test and its public schema.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
password=${ZUN_TEST_PASSWORD:-zun-secret}

# The highest installed major version wins; pg_config may belong to a libpq-dev
# of another version than the server, so it is only a fallback.
bindir=""
for initdb in $(ls -d /usr/lib/postgresql/*/bin/initdb 2>/dev/null | sort -V); do
  bindir=$(dirname "$initdb")
done
if [ -z "$bindir" ] && command -v pg_config >/dev/null; then
  bindir=$(pg_config --bindir)
fi
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
  echo "with_cluster: no PostgreSQL server binaries found (is the postgresql package installed?)" >&2
  exit 1
fi

if [ "$(id -u)" -eq 0 ]; then
  server_user=postgres
  # From /, which the server user can always enter: PostgreSQL 15's initdb
  # and pg_ctl fail in a working directory it cannot (a checkout in /root).
  as_server() { (cd / && runuser -u postgres -- "$@"); }
else
  server_user=$(id -un)
  as_server() { "$@"; }
fi

# /tmp rather than $TMPDIR: a Unix socket path must stay under ~100 bytes.
tmp=$(mktemp -d /tmp/zun-pg.XXXXXX)
data=$tmp/data
sock=$tmp/sock
tls=$tmp/tls
log=$tmp/server.log
started=""
child=""

cleanup() {
  if [ -n "$started" ]; then
    as_server "$bindir/pg_ctl" -D "$data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
    # Should pg_ctl fail, make sure our own postmaster does not outlive us.
    if [ -f "$data/postmaster.pid" ]; then
      pid=$(head -n 1 "$data/postmaster.pid" 2>/dev/null || true)
      if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
      fi
    fi
  fi
  rm -rf "$tmp"
}

# CMD runs in the background so that a signal reaches this script at once
# instead of after CMD ends. Background jobs of a non-interactive shell ignore
# SIGINT, so both signals are handed on as SIGTERM.
on_signal() {
  trap '' INT TERM
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  exit "$1"
}
trap cleanup EXIT
trap 'on_signal 130' INT
trap 'on_signal 143' TERM

fail() {
  echo "with_cluster: $*" >&2
  if [ -s "$log" ]; then
    echo "---- server log ----" >&2
    cat "$log" >&2
  fi
  exit 1
}

chmod 0755 "$tmp"
mkdir -p "$sock" "$tls"
chown "$server_user" "$tmp" "$sock"

# --- certificates -----------------------------------------------------------
cat >"$tls/openssl.cnf" <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

make_ca() { # NAME SUBJECT
  openssl req -x509 -new -newkey rsa:2048 -nodes -days 7 -subj "$2" \
    -config "$tls/openssl.cnf" -extensions ca_ext \
    -keyout "$tls/$1.key" -out "$tls/$1.crt" 2>/dev/null
}
make_leaf() { # NAME SUBJECT CA EXTENSIONS
  openssl req -new -newkey rsa:2048 -nodes -subj "$2" -config "$tls/openssl.cnf" \
    -keyout "$tls/$1.key" -out "$tls/$1.csr" 2>/dev/null
  openssl x509 -req -in "$tls/$1.csr" -CA "$tls/$3.crt" -CAkey "$tls/$3.key" \
    -set_serial "0x$(openssl rand -hex 8)" -days 7 \
    -extfile "$tls/openssl.cnf" -extensions "$4" -out "$tls/$1.crt" 2>/dev/null
  rm -f "$tls/$1.csr"
}
make_ca ca "/CN=zun test CA" || fail "could not create the CA"
make_ca other-ca "/CN=zun test other CA" || fail "could not create the other CA"
make_leaf server "/CN=localhost" ca server_ext || fail "could not create the server certificate"
make_leaf client "/CN=zun_cert" ca client_ext || fail "could not create the client certificate"
make_leaf other-client "/CN=zun_cert" other-ca client_ext \
  || fail "could not create the other client certificate"
chmod 0644 "$tls"/*.crt
chmod 0600 "$tls"/*.key
chown "$server_user" "$tls/server.key"

# --- cluster ----------------------------------------------------------------
as_server "$bindir/initdb" -D "$data" --encoding=UTF8 --locale=C.UTF-8 \
  --auth-local=peer --auth-host=reject --no-sync >"$log" 2>&1 \
  || fail "initdb failed"
: >"$log"

cat >>"$data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1,127.0.0.2'
unix_socket_directories = '$sock'
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
ssl = on
ssl_cert_file = '$tls/server.crt'
ssl_key_file = '$tls/server.key'
ssl_ca_file = '$tls/ca.crt'
password_encryption = 'scram-sha-256'
EOF

# First match wins, so each test role has exactly the doors listed above.
cat >"$data/pg_hba.conf" <<EOF
# TYPE    DATABASE USER           ADDRESS       METHOD
local     all      $server_user                 peer
local     all      zun_trust                    trust
local     all      zun_password                 password
local     all      zun_md5                      md5
local     all      zun_scram                    scram-sha-256
hostssl   all      zun_cert       127.0.0.0/8   cert
hostssl   all      zun_ssl        127.0.0.0/8   scram-sha-256
hostnossl all      zun_nossl      127.0.0.0/8   scram-sha-256
host      all      zun_trust      127.0.0.0/8   trust
host      all      zun_password   127.0.0.0/8   password
host      all      zun_md5        127.0.0.0/8   md5
host      all      zun_scram      127.0.0.0/8   scram-sha-256
EOF

pick_port() {
  local py=python3
  [ -x "$root/.venv/bin/python" ] && py=$root/.venv/bin/python
  "$py" - <<'PY'
import socket
for _ in range(50):
    first = socket.socket()
    first.bind(("127.0.0.1", 0))
    port = first.getsockname()[1]
    second = socket.socket()
    try:
        second.bind(("127.0.0.2", port))
    except OSError:
        continue
    print(port)
    break
PY
}

# A port found free can be taken before the server binds it: try again then.
# The server starts as long as one address binds, so a missing one is caught
# in its log.
port=""
for attempt in 1 2 3 4 5; do
  candidate=$(pick_port)
  [ -n "$candidate" ] || continue
  : >"$log"
  chown "$server_user" "$log"
  started=yes
  if as_server "$bindir/pg_ctl" -D "$data" -l "$log" -o "-p $candidate" -w -t 60 start >/dev/null 2>&1; then
    if ! grep -q "could not bind" "$log"; then
      port=$candidate
      break
    fi
    as_server "$bindir/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || fail "could not stop the server"
    continue
  fi
  grep -q "could not bind\|Address already in use" "$log" || fail "the server did not start"
done
[ -n "$port" ] || fail "the server found no free port"

psql_admin() {
  as_server "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$sock" -p "$port" \
    -U "$server_user" "$@"
}

psql_admin -d postgres -v pw="$password" >"$log.setup" 2>&1 <<'EOF' || { cat "$log.setup" >>"$log"; fail "could not create the test roles"; }
CREATE ROLE zun_trust LOGIN;
GRANT pg_signal_backend TO zun_trust;
CREATE ROLE zun_password LOGIN PASSWORD :'pw';
CREATE ROLE zun_scram LOGIN PASSWORD :'pw';
CREATE ROLE zun_nossl LOGIN PASSWORD :'pw';
CREATE ROLE zun_ssl LOGIN PASSWORD :'pw';
CREATE ROLE zun_cert LOGIN;
-- md5 authentication needs an MD5 verifier: with a SCRAM one the server
-- silently upgrades the exchange to SCRAM.
SET password_encryption = 'md5';
CREATE ROLE zun_md5 LOGIN PASSWORD :'pw';
RESET password_encryption;
CREATE DATABASE zun_test OWNER zun_trust;
GRANT CREATE, TEMPORARY ON DATABASE zun_test TO PUBLIC;
\connect zun_test
GRANT ALL ON SCHEMA public TO PUBLIC;
CREATE EXTENSION citext;
CREATE EXTENSION hstore;
EOF

version=$(psql_admin -d postgres -At -c "SELECT current_setting('server_version_num')::int / 10000") \
  || fail "could not read the server version"

export ZUN_TEST_HOST=127.0.0.1
export ZUN_TEST_HOST_ALT=127.0.0.2
export ZUN_TEST_PORT=$port
export ZUN_TEST_SOCKET_DIR=$sock
export ZUN_TEST_DB=zun_test
export ZUN_TEST_PASSWORD=$password
export ZUN_TEST_SERVER_VERSION=$version
export ZUN_TEST_CA=$tls/ca.crt
export ZUN_TEST_OTHER_CA=$tls/other-ca.crt
export ZUN_TEST_SERVER_CERT=$tls/server.crt
export ZUN_TEST_SERVER_KEY=$tls/server.key
export ZUN_TEST_CLIENT_CERT=$tls/client.crt
export ZUN_TEST_CLIENT_KEY=$tls/client.key
export ZUN_TEST_OTHER_CLIENT_CERT=$tls/other-client.crt
export ZUN_TEST_OTHER_CLIENT_KEY=$tls/other-client.key
export ZUN_TEST_USER_TRUST=zun_trust
export ZUN_TEST_USER_PASSWORD=zun_password
export ZUN_TEST_USER_MD5=zun_md5
export ZUN_TEST_USER_SCRAM=zun_scram
export ZUN_TEST_USER_CERT=zun_cert
export ZUN_TEST_USER_NOSSL=zun_nossl
export ZUN_TEST_USER_SSL=zun_ssl
export ZUN_TEST_BIN_DIR=$bindir
export ZUN_TEST_DATA_DIR=$data
export ZUN_TEST_SERVER_LOG=$log
export ZUN_TEST_SERVER_USER=$server_user

set +e
if { : <&0; } 2>/dev/null; then
  "$@" <&0 &
else
  "$@" </dev/null &
fi
child=$!
wait "$child"
status=$?
child=""
exit "$status"
