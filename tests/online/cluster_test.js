// A room across a cluster, end to end: two room servers sharing their rooms through a NATS server
// with JetStream, behind HAProxy as the README sets it up, and two pages playing through it,
// each on a server of its own. The server holding the room is killed in the middle of a round:
// the pages pause, come back by themselves, and finish the game frame for frame the same.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const P = require('./peers');
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const path = require('path');

test.after(P.stopAll);

const root = path.join(__dirname, '../..');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A process of the test's own, stopped at the end; what it says is kept.
function started(bin, args) {
  const proc = P.track(spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'] }));
  const p = { proc, log: '' };
  proc.stdout.on('data', (d) => { p.log += d; });
  proc.stderr.on('data', (d) => { p.log += d; });
  return p;
}

async function startNats() {
  const dir = fs.mkdtempSync(path.join(P.work, 'nats-'));
  const nats = started('/usr/sbin/nats-server', ['-a', '127.0.0.1', '-p', '-1', '-js', '-sd', dir]);
  await P.until('nats-server to be ready', () => {
    const m = /Listening for client connections on 127\.0\.0\.1:(\d+)/.exec(nats.log);
    if (m && /Server is ready/.test(nats.log)) nats.url = `nats://127.0.0.1:${m[1]}`;
    return nats.url || { ok: false, log: nats.log, exit: nats.proc.exitCode };
  });
  return nats;
}

// HAProxy with the README's configuration, pointed at these servers on the loopback.
async function startHaproxy(ports) {
  const port = await freePort();
  let cfg = fs.readFileSync(path.join(root, 'packaging/haproxy-tekervo.cfg'), 'utf8');
  cfg = cfg.replace('bind :8080', `bind 127.0.0.1:${port}`)
    .replace(/^ *server .*\n/gm, '')
    .concat(ports.map((p, i) => `    server s${i} 127.0.0.1:${p} check inter 2s fall 2\n`).join(''));
  const file = path.join(P.work, 'haproxy.cfg');
  fs.writeFileSync(file, cfg);
  const lb = started('/usr/sbin/haproxy', ['-db', '-f', file]);
  await P.until('haproxy to listen', () => new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
    c.on('error', () => resolve({ ok: false, log: lb.log, exit: lb.proc.exitCode }));
  }));
  lb.url = `http://127.0.0.1:${port}/`;
  return lb;
}

test('a room across two servers behind one address; its holder killed mid-round, play goes on',
    { timeout: 300000 }, async () => {
  const nats = await startNats();
  const args = ['--nats', nats.url, '--seed', '11', '--clock', 'manual', '--trust-proxy',
    '127.0.0.1'];
  const servers = [await P.startServer(args), await P.startServer(args)];
  for (const s of servers)
    await P.until('the server to join the cluster', () =>
      /NATS: streams ready/.test(s.log) || { ok: false, log: s.log });
  const lb = await startHaproxy(servers.map((s) => s.port));

  // The room's clock is the test's: every live server's moves together, and the room is where
  // the server holding it says.
  let alive = servers;
  const cluster = {
    clock: async (advance) => {
      let room = null;
      for (const s of alive) room = (await P.clock(s, advance)) || room;
      return room;
    },
  };

  const peersOn = async (s) => (await (await fetch(`${s.url}test/clock`)).json()).peers;
  // a through the proxy makes the room, on whichever server the proxy chose; b comes straight
  // to the other server, so that its input goes through a pipe to the room's holder.
  const a = await P.openPage(lb.url + '?check');
  const code = await P.makeRoom(a);
  const first = [];
  for (const s of servers) if ((await peersOn(s)) === 1) first.push(s);
  assert.equal(first.length, 1, 'page a on one server');
  const other = servers.find((s) => s !== first[0]);
  const b = await P.openPage(`${other.url}?check#${code}`);
  await P.joinRoom(b);
  await P.until('2 peers in the room', async () =>
    (await P.status(a)).endsWith('(2 eszköz)') || { ok: false, status: await P.status(a) });
  assert.deepEqual([await peersOn(first[0]), await peersOn(other)], [1, 1], 'a page on each');

  const r = P.clocked(cluster, [a, b]);
  await r.wallless(a, b);
  await r.run(720);
  await r.input({ 1: 1 }, () => a.page.keyboard.down('Digit1'));
  await r.run(480);
  await r.input({ 1: 1 }, () => a.page.keyboard.up('Digit1'));
  const before = await r.settle();

  // The server holding the room (its maker's) dies as a machine does.
  assert.ok(await P.clock(first[0]), 'the maker\'s server holds the room');
  first[0].proc.kill('SIGKILL');
  alive = [other];

  // Both pages pause and come back through the proxy, as themselves, to the server left, which
  // takes the room over from its log.
  await P.until('the room taken over with both peers back', async () => {
    const room = await P.clock(other);
    return (room && room.peers === 2 && /came back[^\n]*\n[^]*came back/.test(other.log)) ||
      { ok: false, room, log: other.log };
  }, { timeout: 60000 });
  assert.match(other.log, /taken over at \d+ ms, 2 peers in its log/);
  const back = await r.settle();
  assert.ok(back > before, `the room goes on after ${before} ms; saw ${back}`);
  await P.until('both pages playing again', async () =>
    ((await P.status(a)) === (await P.status(b))) || { ok: false, a: await P.status(a),
      b: await P.status(b) });

  // And play goes on: both steer, the round runs, then ends for both.
  await r.input({ 2: 1 }, () => b.page.keyboard.down('ControlLeft'));
  await r.run(480);
  await r.input({ 2: 1 }, () => b.page.keyboard.up('ControlLeft'));
  await r.run(480);
  await r.input({ 1: 2 }, () => a.page.keyboard.press('Escape'));
  await r.settle();
  await P.waitShown(b, 'Panel2');

  const fa = await P.frames(a), fb = await P.frames(b);
  assert.equal(fa.length, fb.length, 'as many frames on both pages');
  P.sameFrames(fa, fb, 'page a and page b across the takeover');
  assert.ok(fa[fa.length - 1][0] > back, 'frames after the takeover');
  for (const p of [a, b])
    assert.equal((await p.page.evaluate(() => window.tekervoCheck)).mismatches, 0, p.name);
  assert.doesNotMatch(other.log, /disagree|differs|did not come back/);
  assert.deepEqual([...a.errors, ...b.errors], []);
  for (const p of [a, b]) await P.closePage(p);
  await P.stop(other.proc);
  await P.stop(lb.proc);
  await P.stop(nats.proc);
});
