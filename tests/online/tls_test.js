// Rooms over TLS on the loopback: certificates this test makes with openssl, the page over https
// in chromium (which trusts that one key and no other), the desktop over wss:// (which trusts the
// test's authority), and the certificate renewed under a running room.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const P = require('./peers');
const { execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const net = require('net');
const path = require('path');

test.after(P.stopAll);

const dir = fs.mkdtempSync(path.join(P.work, 'tls-'));
const file = (name) => path.join(dir, name);
const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'pipe'] });
const newKey = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];

// An authority of the test's own, as a household would make for its server.
function authority(name) {
  openssl('req', '-x509', ...newKey, '-keyout', file(`${name}.key`), '-out', file(`${name}.pem`),
    '-days', '2', '-subj', `/CN=Tekervo test ${name}`);
  return fs.readFileSync(file(`${name}.pem`));
}

// A certificate for the loopback signed by `ca`; returns its SHA-256 fingerprint as openssl
// prints it and the base64 SHA-256 of its public key.
function issue(name, ca) {
  openssl('req', '-new', ...newKey, '-keyout', file(`${name}.key`), '-out', file(`${name}.csr`),
    '-subj', '/CN=127.0.0.1');
  fs.writeFileSync(file(`${name}.ext`), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' +
    'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', file(`${name}.csr`), '-CA', file(`${ca}.pem`), '-CAkey',
    file(`${ca}.key`), '-CAcreateserial', '-days', '2', '-extfile', file(`${name}.ext`), '-out',
    file(`${name}.pem`));
  const cert = new crypto.X509Certificate(fs.readFileSync(file(`${name}.pem`)));
  const spki = crypto.createHash('sha256')
    .update(cert.publicKey.export({ type: 'spki', format: 'der' })).digest('base64');
  return { fingerprint: cert.fingerprint256, spki };
}

// The certificate a new connection to the server sees, by openssl's own client.
function served(server) {
  const pem = execFileSync('openssl', ['s_client', '-connect', `127.0.0.1:${server.port}`,
    '-servername', 'localhost'], { input: '', stdio: ['pipe', 'pipe', 'ignore'], timeout: 20000 });
  return new crypto.X509Certificate(pem).fingerprint256;
}

// Puts a certificate and key where the server reads them, as a renewal does.
function install(name) {
  fs.copyFileSync(file(`${name}.pem`), file('server.pem'));
  fs.copyFileSync(file(`${name}.key`), file('server.key'));
}

const ca = authority('ca');
const first = issue('first', 'ca');
const renewed = issue('renewed', 'ca');
const tls = ['--tls-cert', file('server.pem'), '--tls-key', file('server.key')];

// The answer to one request over https, trusting the test's authority only.
function get(server, pathname, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port: server.port, path: pathname, ca,
      headers, timeout: 10000 });
    req.on('response', (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, body: '' });
    });
    req.on('timeout', () => req.destroy(new Error(`${pathname}: no answer within 10 s`)));
    req.on('error', reject);
    req.end();
  });
}

// What the server answers on a plain connection to `bytes`, once it closes it.
function raw(server, bytes) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(server.port, '127.0.0.1', () => socket.write(bytes));
    let got = '';
    socket.setTimeout(30000, () => socket.destroy(new Error('the server kept the connection ' +
      `30 s; it had answered ${JSON.stringify(got)}`)));
    socket.on('data', (d) => { got += d; });
    socket.on('close', () => resolve(got));
    socket.on('error', reject);
  });
}

test('a room over TLS: the page over https, the desktop over wss, the certificate renewed',
    { timeout: 300000 }, async () => {
  install('first');
  const server = await P.startServer([...tls, '--seed', '5', '--clock', 'manual'], { ca });
  assert.equal(served(server), first.fingerprint);

  const chromium = { args: [`--ignore-certificate-errors-spki-list=${first.spki}`] };
  const a = await P.openPage(server.url + '?check', chromium);
  const code = await P.makeRoom(a);
  const d = await P.startDesktop(`${server.url}#${code}`,
    { extraEnv: { SSL_CERT_FILE: file('ca.pem') } });
  await P.until('2 peers in the room', async () =>
    (await P.status(a)).endsWith('(2 eszköz)') || { ok: false, status: await P.status(a) });
  await P.desktopWelcomed(d);
  // The room's link is the https:// one.
  assert.match(await P.status(a), new RegExp(`^Szoba: https://127\\.0\\.0\\.1:${server.port}/#`));

  const peers = [a, d];
  await P.input(server, { 1: 2, 2: 2 }, async () => {
    await a.page.keyboard.press('Digit1');
    P.xdotool(d, 'key', '4');
  });
  await P.input(server, { 1: 2 }, () => a.page.keyboard.press('Space'));
  const before = await P.run(server, peers, 480);

  // Renewed under the room: new connections see the new certificate, the room plays on.
  install('renewed');
  server.proc.kill('SIGHUP');
  await P.until('the server to read the certificate again', () =>
    /SIGHUP: certificate read again/.test(server.log) || { ok: false, log: server.log });
  assert.equal(served(server), renewed.fingerprint);
  const after = await P.run(server, peers, 480);
  assert.ok(after > before, `the room played on past ${before}: ${after}`);
  P.sameFrames(await P.frames(a), P.desktopFrames(d), 'page and desktop', 50);
  assert.equal(P.desktopEnd(d), null, 'the desktop still in the room');

  // A pair that does not belong together keeps the one before, in one line.
  fs.copyFileSync(file('first.key'), file('server.key'));
  server.proc.kill('SIGHUP');
  await P.until('the server to refuse the pair', () =>
    /SIGHUP: cannot use the key .*; serving on with the one read before\n/.test(server.log) ||
      { ok: false, log: server.log });
  assert.equal(served(server), renewed.fingerprint);
  assert.ok(await P.run(server, peers, 240) > after, 'the room plays on');

  assert.deepEqual(a.errors, []);
  await P.closePage(a);
  await P.stopDesktop(d);
  await P.stop(server.proc);
});

test('over TLS: the own origin is https://, the invite is https://, plain HTTP is refused',
    async () => {
  install('first');
  const server = await P.startServer(tls, { ca });
  const host = `127.0.0.1:${server.port}`;
  const upgrade = (origin) => get(server, '/room', { Connection: 'Upgrade', Upgrade: 'websocket',
    'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
    ...(origin ? { Origin: origin } : {}) });
  for (const [origin, status] of [[`https://${host}`, 101], [undefined, 101],
    [`http://${host}`, 403], ['https://example.org', 403]])
    assert.equal((await upgrade(origin)).status, status, `Origin ${origin}`);
  const invite = JSON.parse((await get(server, '/invite')).body).url;
  assert.match(invite, /^https:\/\//);

  const answer = await raw(server, 'GET / HTTP/1.1\r\nHost: x\r\n\r\n');
  assert.match(answer, /^HTTP\/1\.1 400 Bad Request\r\n[^]*This server speaks HTTPS only\.\n$/);
  // A client that begins the handshake and stalls is dropped, and the server serves on.
  const stalled = await raw(server, Buffer.from([0x16, 0x03, 0x01]));
  assert.equal(stalled, '');
  assert.equal((await get(server, '/')).status, 200);
  await P.stop(server.proc);
});

test('the desktop refuses a certificate it does not trust, in one line', { timeout: 120000 },
    async () => {
  authority('stranger');
  install('first');
  const server = await P.startServer(tls, { ca });
  // Trusting another authority only, whatever the machine's own store holds.
  const d = await P.startDesktop(`${server.url}#ABCDEF`,
    { extraEnv: { SSL_CERT_FILE: file('stranger.pem'), SSL_CERT_DIR: dir } });
  await P.until('the desktop to say why', () =>
    P.desktopEnd(d) === 'A szerver tanúsítványa nem megbízható.' ||
      { ok: false, seen: P.desktopEnd(d), log: d.log });
  await P.until('what OpenSSL found, on stderr', () =>
    /tekervo: TLS: /.test(d.log) || { ok: false, log: d.log });
  // The window lives on with its own menu.
  await P.until('the desktop\'s own menu', async () => {
    const shot = P.desktopShot(d);
    return shot.px(20, 20) === 0x202020 || { ok: false, pixel: shot.px(20, 20).toString(16) };
  });
  assert.equal(d.game.exitCode, null);
  await P.stopDesktop(d);
  await P.stop(server.proc);
});
