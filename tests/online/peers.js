// What the online tests share: the room server, pages in their own chromium each (one computer
// each, as players would have), the desktop game on its own Xvfb, and comparing what they show.
// Everything talks to 127.0.0.1 only; every process started here is stopped by `stopAll`.
'use strict';
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const https = require('https');
const os = require('os');
const path = require('path');
const { launch, watch } = require('../web/browser');
const { decode } = require('../web/png');

const root = path.join(__dirname, '../..');
const build = process.env.TEKERVO_BUILD || path.join(root, 'build');
const serverBin = process.env.TEKERVO_SERVER || path.join(build, 'server/tekervo-server');
const gameBin = process.env.TEKERVO_GAME || path.join(build, 'tekervo');
const pageFile = process.env.TEKERVO_PAGE || path.join(root, 'build-web/tekervo.html');

const running = new Set();  // child processes and browsers to stop at the end
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tekervo-online-'));

// Waits for `check` to return something truthy; fails saying what it waited for and what it saw.
async function until(what, check, { timeout = 20000, every = 50 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await check();
    if (last && last.ok !== false) return last;
    if (Date.now() > deadline)
      throw new Error(`expected ${what} within ${timeout} ms; saw ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

function track(proc) {
  running.add(proc);
  proc.on('exit', () => running.delete(proc));
  return proc;
}

// The room server on a free port of the loopback; `log` gathers what it says on stderr. With
// `ca` (a PEM), it serves TLS with a certificate that authority signed.
async function startServer(args = [], { ca } = {}) {
  const proc = track(spawn(serverBin, ['--address', '127.0.0.1', '--port', '0', '--page', pageFile,
    ...args], { stdio: ['ignore', 'pipe', 'pipe'] }));
  const server = { proc, log: '', port: 0, ca };
  proc.stderr.on('data', (d) => { server.log += d; });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  await until('the server to say where it serves', () => {
    const m = /serving (https?):\/\/127\.0\.0\.1:(\d+)\//.exec(out);
    if (m) [server.scheme, server.port] = [m[1], Number(m[2])];
    return m || { ok: false, out, log: server.log, exit: proc.exitCode };
  });
  server.url = `${server.scheme}://127.0.0.1:${server.port}/`;
  return server;
}

// The server's test clock (`--clock manual`): moves it on `advance` ms, or only reads it; where
// the server's one room stands, or null once it has none. A cluster brings its own.
function clock(server, advance) {
  // Several servers that share their rooms move their clocks together.
  if (server.clock) return server.clock(advance);
  const path = advance === undefined ? '/test/clock' : `/test/clock?advance=${advance}`;
  return new Promise((resolve, reject) => {
    const req = (server.ca ? https : http).request({ host: '127.0.0.1', port: server.port, path,
      timeout: 10000, method: advance === undefined ? 'GET' : 'POST', ca: server.ca }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        if (res.statusCode !== 200) return reject(new Error(`${path}: ${res.statusCode} ${body}`));
        const rooms = JSON.parse(body).rooms;
        if (rooms.length > 1) return reject(new Error(`one room expected, saw ${body}`));
        resolve(rooms[0] || null);
      });
    });
    req.on('timeout', () => req.destroy(new Error(`${path}: no answer within 10 s`)));
    req.on('error', reject);
    req.end();
  });
}

// The room millisecond a peer (page or desktop) has played through; -1 outside a room.
async function played(p) {
  if (p.page) return p.page.evaluate(() => window.tekervoRoomTime());
  try {
    return Number(fs.readFileSync(p.frameLog + '.time', 'utf8'));
  } catch (e) {
    return -1;
  }
}

// Waits until every peer has played through room time `t`. A peer out of the room counts only
// once the room itself is gone (closed for everyone).
async function reach(server, peers, t) {
  await until(`every peer at room time ${t}`, async () => {
    const seen = {};
    for (const p of peers) seen[p.name] = await played(p);
    const behind = Object.values(seen).filter((v) => v < t);
    if (!behind.length) return true;
    if (behind.every((v) => v < 0) && !(await clock(server))) return true;
    return { ok: false, seen };
  });
}

// Moves the room on `ms` of room time, `chunk` at a time, each time until every peer has
// played as far; returns the room time reached.
async function run(server, peers, ms, chunk = 240) {
  let t = -1;
  for (let done = 0; done < ms; done += chunk) {
    const room = await clock(server, Math.min(chunk, ms - done));
    if (!room) return t;
    t = room.confirmed;
    await reach(server, peers, t);
  }
  return t;
}

// Runs the room `chunk` ms at a time until `check` holds, for at most `maxMs` of room time;
// fails saying what it waited for and what it saw.
async function runUntil(server, peers, what, check, { maxMs = 30000, chunk = 96 } = {}) {
  let last;
  for (let ran = 0; ; ran += chunk) {
    last = await check();
    if (last && last.ok !== false) return last;
    if (ran >= maxMs)
      throw new Error(`expected ${what} within ${maxMs} ms of room time; saw ` +
        JSON.stringify(last));
    // The room closed meanwhile: only real time is left to wait in.
    if (await run(server, peers, chunk, chunk) < 0) return until(what, check);
  }
}

// Does `act` (input from peers), then waits until the server has logged `counts[peer]` more
// events of each peer named (a key pressed and let go is two), so that the clock moves on only
// once the input is in the log: it then acts at the same room time however slow the machine.
async function input(server, counts, act) {
  const before = (await clock(server)).byPeer;
  await act();
  await until(`the server to log input ${JSON.stringify(counts)}`, async () => {
    const now = (await clock(server)).byPeer;
    const short = Object.entries(counts).filter(([p, n]) =>
      (now[p] || 0) - (before[p] || 0) < n);
    return !short.length || { ok: false, before, now };
  });
}

async function stop(proc, signal = 'SIGTERM') {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
  const ended = new Promise((r) => proc.once('exit', r));
  proc.kill(signal);
  await Promise.race([ended, new Promise((r) => setTimeout(r, 5000))]);
  if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
}

// A page in a chromium of its own, at `url`; the page's errors and refusals are kept.
// `touch`: a phone's touch screen without a keyboard, five fingers at once, its vibrations kept
// in window.vibrated. `args`: more of chromium's switches.
async function openPage(url, { width = 1280, height = 720, touch = false, args = [] } = {}) {
  const chrome = await launch({ width, height, args });
  running.add(chrome);
  const page = await chrome.browser.newPage();
  let cdp = null;
  if (touch) {
    await page.setViewport({ width, height, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
    cdp = await page.createCDPSession();
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
    await page.evaluateOnNewDocument(() => {
      window.vibrated = [];
      Object.defineProperty(navigator, 'vibrate', { configurable: true,
        value: (pattern) => window.vibrated.push(pattern) > 0 });
    });
  } else {
    await page.setViewport({ width, height });
  }
  const errors = watch(page);
  await page.goto(url);
  await page.waitForSelector('html[data-ready="1"]', { timeout: 20000 });
  return { page, errors, chrome, cdp, name: url };
}

async function closePage(p) {
  running.delete(p.chrome);
  await p.chrome.close();
}

// Makes a room from the title screen's button; returns its code.
async function makeRoom(p) {
  await p.page.click('#makeRoom');
  await until('the room code in the address', () =>
    p.page.evaluate(() => /^#[A-Z2-9]{6}$/.test(location.hash) && location.hash.slice(1)));
  await waitShown(p, 'Panel2');
  return p.page.evaluate(() => location.hash.slice(1));
}

async function joinRoom(p) {
  await p.page.keyboard.press('Enter');
  await waitShown(p, 'Panel2');
}

const shown = (p, id) => p.page.$eval('#' + id, (e) => !e.hidden);
const waitShown = (p, id, on = true) =>
  until(`#${id} ${on ? 'shown' : 'hidden'} on ${p.name}`, async () =>
    ((await shown(p, id)) === on) || { ok: false, shown: !on });
// The line under the menu: what the connection does, or the room's link with its devices.
const status = (p) => p.page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  if (!$('Status').hidden) return $('Status').textContent;
  if ($('Invite').hidden) return '';
  return `Szoba: ${$('InviteLink').textContent} ${$('InvitePeers').textContent}`.trim();
});
const state = (p, i) => p.page.evaluate((n) => window.tekervoState(n), i);
// Each frame's room time and digest (the page also records when it came).
const frames = (p) => p.page.evaluate(() => window.tekervoFrames.map(([t, d]) => [t, d]));

// The desktop game on an Xvfb of its own, joining `address`; its frames go to a file.
async function startDesktop(address, { width = 1280, height = 720, extraEnv = {} } = {}) {
  let display = 0;
  for (let n = 200 + Math.floor(Math.random() * 700); n < 1000; n++)
    if (!fs.existsSync(`/tmp/.X${n}-lock`) && !fs.existsSync(`/tmp/.X11-unix/X${n}`)) {
      display = n;
      break;
    }
  const env = { ...process.env, DISPLAY: `:${display}`, XDG_RUNTIME_DIR: work, ...extraEnv };
  delete env.WAYLAND_DISPLAY;
  const xvfb = track(spawn('Xvfb', [`:${display}`, '-screen', '0', `${width}x${height}x24`,
    '-nolisten', 'tcp', '-noreset'], { stdio: 'ignore' }));
  await until(`Xvfb on :${display}`, () => {
    try {
      execFileSync('xdpyinfo', [], { env, stdio: 'ignore' });
      return true;
    } catch (e) {
      return { ok: false, exit: xvfb.exitCode };
    }
  });
  const frameLog = path.join(work, `desktop-${display}.frames`);
  const game = track(spawn(gameBin, [address], {
    env: { ...env, TEKERVO_FRAME_LOG: frameLog }, stdio: ['ignore', 'pipe', 'pipe'] }));
  const desktop = { xvfb, game, env, frameLog, log: '', name: `desktop :${display}` };
  game.stderr.on('data', (d) => { desktop.log += d; });
  // The keyboard follows the pointer without a window manager: keep it over the field.
  await until('the desktop window', () => {
    try {
      execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Tekervo$'], { env });
      execFileSync('xdotool', ['mousemove', '600', '500'], { env });
      return true;
    } catch (e) {
      return { ok: false, exit: game.exitCode, log: desktop.log };
    }
  });
  return desktop;
}

function xdotool(d, ...args) {
  execFileSync('xdotool', args, { env: d.env });
}

function desktopShot(d) {
  return decode(execFileSync('import', ['-window', 'root', 'PNG24:-'], { env: d.env,
    maxBuffer: 64 << 20 }));
}

// The line the desktop's room ended with, as its window shows it; null while it plays.
function desktopEnd(d) {
  try {
    return fs.readFileSync(d.frameLog + '.end', 'utf8').trim();
  } catch (e) {
    return null;
  }
}

function desktopFrames(d) {
  if (!fs.existsSync(d.frameLog)) return [];
  return fs.readFileSync(d.frameLog, 'utf8').trim().split('\n').filter(Boolean)
    .map((l) => { const [t, h] = l.split(' '); return [Number(t), h]; });
}

// The server counts a peer in once it has its Hello; the desktop sends keys only once it has
// its Welcome, when it starts logging the room time it has played.
async function desktopWelcomed(d) {
  await until(`${d.name} welcomed in the room`, async () =>
    (await played(d)) >= 0 || { ok: false, exit: d.game.exitCode, log: d.log });
}

async function stopDesktop(d, signal = 'SIGTERM') {
  await stop(d.game, signal);
  await stop(d.xvfb);
}

// What a screen shows of a game's end: null while it shows none.
const gameEnd = (p) => p.page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  if ($('GameEnd').hidden) return null;
  return { title: $('GameEnd').querySelector('h1').textContent,
    winner: $('GameEndWinner').textContent,
    scores: [...$('GameEndScores').children].map((li) => [...li.children]
        .map((e) => e.textContent).join(' ')) };
});

// The QR codes in a screenshot, read as a phone's camera would (zbarimg, of Debian's zbar-tools).
function qrCodes(png) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'tekervo-qr-')), 'shot.png');
  fs.writeFileSync(file, png);
  try {
    return execFileSync('zbarimg', ['--quiet', '--raw', '-Sdisable', '-Sqrcode.enable', file],
      { encoding: 'utf8' }).trim().split('\n');
  } catch (e) {
    if (e.status === 4) return [];  // no code in the picture
    throw e;
  } finally {
    fs.rmSync(path.dirname(file), { recursive: true, force: true });
  }
}
const desktopQr = (d) => qrCodes(execFileSync('import', ['-window', 'root', 'PNG24:-'],
  { env: d.env, maxBuffer: 64 << 20 }));

// Two peers' frames, as far as both have played: the same, frame for frame.
function sameFrames(a, b, what, atLeast = 100) {
  const n = Math.min(a.length, b.length);
  assert.ok(n >= atLeast, `${what}: expected at least ${atLeast} frames in common, saw ${n}`);
  for (let i = 0; i < n; i++)
    if (a[i][0] !== b[i][0] || a[i][1] !== b[i][1])
      assert.fail(`${what}: frame ${i} of ${n} differs: ${JSON.stringify(a[i])} and ` +
        JSON.stringify(b[i]));
  return n;
}

// A room on the server's test clock: its time moves only when the test moves it, so that how far
// the game has run when something is checked is the same on every machine, however busy.
function clocked(server, peers) {
  return {
    peers,
    // Input from peers, logged by the server before anything else happens (see input).
    input: (counts, act) => input(server, counts, act),
    run: (ms) => run(server, peers, ms),
    until: (what, check, opts) => runUntil(server, peers, what, check, opts),
    // Every peer at the room's time now: then all of them have shown the same frames.
    settle: async () => {
      const room = await clock(server, 0);
      await reach(server, peers, room.confirmed);
      return room.confirmed;
    },
    playing: (p, on = true) => runUntil(server, peers, `play ${on ? 'running' : 'stopped'} on ${
      p.name}`, async () => (await state(p, 1)).playing === on || { ok: false }),
    // Two pages, a (peer 1) and b (peer 2), in the wall-less mode on rows 1 and 2, where no line
    // crashes soon: the round started and running.
    wallless: async (a, b) => {
      await input(server, { 1: 4, 2: 2 }, async () => {
        await a.page.keyboard.press('F4');
        await a.page.keyboard.press('Digit1');
        await b.page.keyboard.press('ControlLeft');
      });
      await waitShown(a, 'Active2');
      await input(server, { 2: 2 }, () => b.page.keyboard.press('Space'));
      await runUntil(server, peers, `play running on ${a.name}`,
        async () => (await state(a, 1)).playing || { ok: false });
    },
  };
}

async function stopAll() {
  for (const r of [...running]) {
    if (r.browser) await r.close().catch(() => {});
    else await stop(r, 'SIGKILL');
  }
  running.clear();
  fs.rmSync(work, { recursive: true, force: true });
}

module.exports = { until, track, startServer, clock, clocked, played, reach, run, runUntil, input, stop, openPage, closePage, makeRoom, joinRoom, shown,
  waitShown, status, state, frames, startDesktop, xdotool, desktopShot, desktopFrames, desktopEnd,
  desktopWelcomed, stopDesktop, sameFrames, gameEnd, qrCodes, desktopQr, stopAll, work, decode };
