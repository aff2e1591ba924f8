#!/bin/sh
# Makes what the inventory service needs for TLS under a $SARN root:
#   $SARN/pki/          a CA (ca.pem, ca.key) and two certificates it signs,
#                       mdpd.pem/.key for sarn-mdpd and inventory.pem/.key for
#                       the Sarn processes, each valid for 127.0.0.1
#   $SARN/mdpd-tls/option.xml   sarn-mdpd's options (--tls-dir)
#   $SARN/etc/ssl/option.xml    the processes' options (SarnSslCfgPath = ssl)
# Usage: make_tls.sh [root]   (default: $SARN)
set -eu
root=${1:-${SARN:?set SARN or give the root}}
mkdir -p "$root/pki" "$root/mdpd-tls" "$root/etc/ssl"
cd "$root/pki"

# The CA: a key and a self-signed certificate that may sign others.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout ca.key -out ca.pem -days 365 -subj "/CN=Inventory CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

# A certificate for each side, for the address it is reached at.
for name in mdpd inventory; do
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth,clientAuth" "subjectAltName=IP:127.0.0.1" > "$name.ext"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$name.key" -out "$name.csr" -subj "/CN=$name"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
    -days 365 -extfile "$name.ext" -out "$name.pem"
done
chmod 600 ./*.key

# option.xml: the CA a side trusts, its own certificate and key, and
# auth_peer: verify the other side's certificate.
for side in mdpd inventory; do
  case $side in mdpd) dir=$root/mdpd-tls ;; *) dir=$root/etc/ssl ;; esac
  cat > "$dir/option.xml" <<XML
<?xml version="1.0"?>
<sslOption enable="true" auth_peer="true" version="TLSv1.2">
  <ca_file>$root/pki/ca.pem</ca_file>
  <cert_file>$root/pki/$side.pem</cert_file>
  <key_file>$root/pki/$side.key</key_file>
</sslOption>
XML
done
echo "TLS files are in $root/pki, $root/mdpd-tls and $root/etc/ssl"
