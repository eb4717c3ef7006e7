#!/usr/bin/env bash
# Whether the Node.js that a checkout's scripts put first on the PATH trusts an
# authority of the OpenSSL store (as the system's is): a loopback TLS server
# whose certificate comes from a throwaway authority, named to OpenSSL by
# SSL_CERT_FILE alone. Usage: system_ca.sh <checkout>
set -euo pipefail
top="$(cd "$1" && pwd)"
. "$top/scripts/common.sh"
use_own_node
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=kelvo-test-authority 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem 2>/dev/null
mkdir empty
# The authority is in no list compiled into Node.js, and in no other store.
cat >check.js <<'JS'
const tls = require('node:tls');
const fs = require('node:fs');
const server = tls.createServer({ key: fs.readFileSync('server.key'), cert: fs.readFileSync('server.pem') },
  (s) => s.end('hello'));
server.listen(0, '127.0.0.1', () => {
  const c = tls.connect({ host: '127.0.0.1', port: server.address().port, servername: 'localhost' });
  c.on('secureConnect', () => {
    console.log(`Node.js ${process.version} trusts the store's authority`);
    c.end();
    server.close();
  });
  c.on('error', (e) => {
    console.log(`Node.js ${process.version} refuses the store's authority: ${e.code || e.message}`);
    process.exit(1);
  });
});
JS
env -u NODE_EXTRA_CA_CERTS SSL_CERT_FILE="$tmp/ca.pem" SSL_CERT_DIR="$tmp/empty" node check.js
