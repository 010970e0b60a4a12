// A throw-away certificate authority for the TLS fakes, made with the openssl CLI.
//
//   const ca = createTestCA();
//   const leaf = ca.issue(['svc.example', '127.0.0.2']);     // { cert, key, certPath, keyPath }
//   startServer({ env: ca.trustEnv() });                      // the service trusts only this CA
//   ca.cleanup();

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { tmpDir } from './harness.mjs';

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
}

export function createTestCA({ dir, name = 'Tarnvale Test CA', days = 2 } = {}) {
  const root = dir ?? tmpDir('tarnvale-ca-');
  fs.mkdirSync(root, { recursive: true });
  const caKey = path.join(root, 'ca.key');
  const caCert = path.join(root, 'ca.crt');
  openssl([
    'req', '-x509', '-new', '-nodes', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-keyout', caKey, '-out', caCert, '-days', String(days), '-subj', `/CN=${name}`,
    '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
  ], root);
  // An empty directory for SSL_CERT_DIR, so the system store is not consulted as well.
  const emptyDir = path.join(root, 'empty-certdir');
  fs.mkdirSync(emptyDir, { recursive: true });
  let serial = 1;

  return {
    dir: root,
    caCertPath: caCert,
    caCert: fs.readFileSync(caCert, 'utf8'),

    // Issues a server certificate for DNS names and/or IP addresses.
    issue(names, { days: leafDays = days, ecKey = true } = {}) {
      const list = Array.isArray(names) ? names : [names];
      const base = path.join(root, `leaf-${serial}`);
      const san = list.map((n) => (net.isIP(n) ? `IP:${n}` : `DNS:${n}`)).join(',');
      fs.writeFileSync(`${base}.ext`, [
        'basicConstraints=critical,CA:FALSE',
        'keyUsage=critical,digitalSignature,keyEncipherment',
        'extendedKeyUsage=serverAuth',
        `subjectAltName=${san}`,
        '',
      ].join('\n'));
      const keyArgs = ecKey ? ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1'] : ['-newkey', 'rsa:2048'];
      openssl(['req', '-new', '-nodes', ...keyArgs, '-keyout', `${base}.key`, '-out', `${base}.csr`, '-subj', `/CN=${list[0]}`], root);
      openssl([
        'x509', '-req', '-in', `${base}.csr`, '-CA', caCert, '-CAkey', caKey,
        '-set_serial', String(1000 + serial), '-days', String(leafDays), '-sha256',
        '-extfile', `${base}.ext`, '-out', `${base}.crt`,
      ], root);
      serial++;
      return {
        certPath: `${base}.crt`,
        keyPath: `${base}.key`,
        cert: fs.readFileSync(`${base}.crt`, 'utf8'),
        key: fs.readFileSync(`${base}.key`, 'utf8'),
      };
    },

    // Environment that makes the service (and curl, openssl) trust this CA only.
    trustEnv() {
      return { SSL_CERT_FILE: caCert, SSL_CERT_DIR: emptyDir };
    },

    cleanup() {
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}
