#!/usr/bin/env bash
# The demo: sarn-mdpd, an echo server and a client exchanging requests on
# 127.0.0.1, in a throwaway $SARN.  Usage: scripts/demo.sh [builddir] [requests]
# With TLS=1 in the environment every connection is TLS with certificates
# made for this run (a CA, a server and a client certificate): sarn-mdpd
# listens for TLS only and sarn.cfg sets MDPTls = 1.
# With FEDERATION=1 a three-node NATS cluster (nats-server) joins two
# sarn-mdpd domains: the echo server registers in one, the client in the
# other, and every request and answer crosses the domains.
set -euo pipefail
tls=${TLS:-0}
federation=${FEDERATION:-0}

build=$(cd "${1:-build}" && pwd)
requests=${2:-10000}
mdpd=$build/bin/sarn-mdpd
server=$build/bin/sarn-example-server
client=$build/bin/sarn-example-client
asn_server=$build/bin/sarn-example-asn-server
asn_client=$build/bin/sarn-example-asn-client
for exe in "$mdpd" "$server" "$client" "$asn_server" "$asn_client"; do
  [ -x "$exe" ] || { echo "demo: $exe is missing; build first" >&2; exit 1; }
done

root=$(mktemp -d)
pids=()
# SIGINT stops the server and sarn-mdpd cleanly; whatever still runs after
# 5 s is killed.
stop_all() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
}
cleanup() {
  stop_all
  rm -rf "$root"
}
trap cleanup EXIT

# Waits up to 20 s for a line in a file.
# wait_for FILE TEXT [TENTHS]: up to TENTHS tenths of a second (20 s).
wait_for() {
  for _ in $(seq "${3:-200}"); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: timed out waiting for '$2' in $1" >&2
  cat "$1" >&2 || true
  return 1
}

# A throwaway CA and a certificate for 127.0.0.1 signed by it: $1.pem, $1.key.
issue() {
  local base=$root/pki/$1
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=IP:127.0.0.1\n' >"$base.ext"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$base.key" \
    -out "$base.csr" -subj "/CN=$1" &&
    openssl x509 -req -in "$base.csr" -CA "$root/pki/ca.pem" -CAkey "$root/pki/ca.key" \
      -CAcreateserial -days 1 -extfile "$base.ext" -out "$base.pem"
}
# option.xml for one side: the CA it trusts, its own certificate and key.
option_xml() {
  cat <<XML
<?xml version="1.0"?>
<sslOption enable="true" auth_peer="true">
  <ca_file>$root/pki/ca.pem</ca_file>
  <cert_file>$root/pki/$1.pem</cert_file>
  <key_file>$root/pki/$1.key</key_file>
</sslOption>
XML
}

# A loopback TCP port nobody listens on now (for nats-server, which needs
# its ports before it starts).
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return 0; }
  done
  echo "demo: no free port found" >&2
  return 1
}

mkdir -p "$root/etc" "$root/log"
listen=(--listen 127.0.0.1:0)
federate_a=()
federate_b=()
if [ "$federation" = 1 ]; then
  command -v nats-server >/dev/null || { echo "demo: FEDERATION=1 needs nats-server" >&2; exit 1; }
  [ "$tls" = 1 ] && { echo "demo: FEDERATION=1 runs without TLS" >&2; exit 1; }
  declare -a nats_port route_port
  for i in 0 1 2; do nats_port[$i]=$(free_port); route_port[$i]=$(free_port); done
  for i in 0 1 2; do
    routes=""
    for j in 0 1 2; do [ "$j" != "$i" ] && routes="$routes${routes:+,}nats://127.0.0.1:${route_port[$j]}"; done
    mkdir -p "$root/nats$i"
    nats-server -a 127.0.0.1 -p "${nats_port[$i]}" -n "demo$i" --cluster_name sarn-demo \
      --cluster "nats://127.0.0.1:${route_port[$i]}" --routes "$routes" -js -sd "$root/nats$i" \
      >"$root/nats$i.log" 2>&1 &
    pids+=($!)
    # One node after the other, each listening before the next starts:
    # three starting at once sometimes leave the cluster without a
    # metadata leader for a long time.
    wait_for "$root/nats$i.log" "Listening for route connections"
  done
  for i in 0 1 2; do wait_for "$root/nats$i.log" "metadata leader" 900; done
  urls="nats://127.0.0.1:${nats_port[0]},nats://127.0.0.1:${nats_port[1]},nats://127.0.0.1:${nats_port[2]}"
  federate_a=(--federation "$urls" --domain demo-a)
  federate_b=(--federation "$urls" --domain demo-b)
  echo "demo: NATS cluster on 127.0.0.1:${nats_port[0]},${nats_port[1]},${nats_port[2]}"
fi
tls_keys=""
if [ "$tls" = 1 ]; then
  command -v openssl >/dev/null || { echo "demo: TLS=1 needs openssl" >&2; exit 1; }
  mkdir -p "$root/pki" "$root/mdpd-tls" "$root/etc/ssl"
  {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$root/pki/ca.key" -out "$root/pki/ca.pem" -days 1 -subj "/CN=Sarn demo CA" \
      -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' &&
      issue mdpd && issue client
  } >"$root/pki/openssl.log" 2>&1 || { cat "$root/pki/openssl.log" >&2; exit 1; }
  option_xml mdpd >"$root/mdpd-tls/option.xml"
  option_xml client >"$root/etc/ssl/option.xml"
  listen=(--tls-listen 127.0.0.1:0 --tls-dir "$root/mdpd-tls")
  tls_keys=$'MDPTls = 1\nSarnSslCfgPath = ssl'
fi
"$mdpd" "${listen[@]}" ${federate_a[@]+"${federate_a[@]}"} >"$root/mdpd.out" 2>"$root/mdpd.err" &
pids+=($!)
wait_for "$root/mdpd.out" "listening on"
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$root/mdpd.out" | head -1)
client_root=$root
if [ "$federation" = 1 ]; then
  # The second domain, with the client's own $SARN.
  client_root=$root/b
  mkdir -p "$client_root/etc" "$client_root/log"
  "$mdpd" "${listen[@]}" "${federate_b[@]}" >"$root/mdpd-b.out" 2>"$root/mdpd-b.err" &
  pids+=($!)
  wait_for "$root/mdpd-b.out" "listening on"
  port_b=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$root/mdpd-b.out" | head -1)
  wait_for "$root/mdpd.err" "domain demo-a ready"
  wait_for "$root/mdpd-b.err" "domain demo-b ready"
  printf '# Generated by scripts/demo.sh\nMDPAddress = 127.0.0.1\nMDPTrustPort = %s\n' "$port_b" \
    >"$client_root/etc/sarn.cfg"
  echo "demo: domain demo-a on 127.0.0.1:$port (server), domain demo-b on 127.0.0.1:$port_b (client)"
fi
cat >"$root/etc/sarn.cfg" <<CFG
# Generated by scripts/demo.sh
MDPAddress = 127.0.0.1
MDPTrustPort = $port
$tls_keys
CFG
if [ "$tls" = 1 ]; then
  echo "demo: sarn-mdpd on 127.0.0.1:$port (TLS only, certificates in $root/pki), SARN=$root"
else
  echo "demo: sarn-mdpd on 127.0.0.1:$port, SARN=$root"
fi

SARN=$root "$server" 1001 >"$root/server.out" 2>&1 &
pids+=($!)
wait_for "$root/server.out" "ready"

echo "demo: client sends $requests requests"
if ! SARN=$client_root "$client" "$requests" 1001 >"$root/client.out" 2>&1; then
  cat "$root/client.out"
  echo "demo: FAILED: responses are missing (logs in $root/log)" >&2
  trap - EXIT
  stop_all
  exit 1
fi
grep -v '^$' "$root/client.out" | grep -E '^(requests|responses|failures|latency|MDP|  )' || true
if [ "$federation" = 1 ]; then
  answered=$(sed -n 's/^responses *\([0-9]*\).*/\1/p' "$root/client.out")
  echo "demo: cross-domain: $answered requests from domain demo-b answered by the server in domain demo-a"
fi

# The ASN.1 service: general tasks on the server, AsnSendNBC and
# AsnSynSendCB on the client.
SARN=$root "$asn_server" 1003 >"$root/asn_server.out" 2>&1 &
pids+=($!)
wait_for "$root/asn_server.out" "ready"
if ! SARN=$root "$asn_client" 2000 1003 >"$root/asn_client.out" 2>&1; then
  cat "$root/asn_client.out"
  echo "demo: FAILED: ASN.1 responses are missing (logs in $root/log)" >&2
  trap - EXIT
  stop_all
  exit 1
fi
grep -E '^asn1 ' "$root/asn_client.out" || true
if [ "$tls" = 1 ]; then
  # Every process logged its link as secure, none as plain (the servers'
  # info lines reach their files within a second).
  for _ in $(seq 30); do
    secure=$(grep -l "current process is security mode." "$root"/log/*.log | wc -l)
    [ "$secure" -ge 4 ] && break
    sleep 0.1
  done
  if grep -q "current process is normal mode." "$root"/log/*.log || [ "$secure" -lt 4 ]; then
    echo "demo: FAILED: a process did not connect over TLS (logs in $root/log)" >&2
    trap - EXIT
    stop_all
    exit 1
  fi
  echo "demo: all $secure processes connected over TLS"
fi
echo "demo: done"
