// Rooms with friends end to end: the room server, pages in headless chromium and the desktop game
// under Xvfb, all on the loopback. Every peer must show the same game, frame for frame.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { isDeepStrictEqual } = require('node:util');
const P = require('./peers');
const { startProxy } = require('./proxy');
const { execFileSync } = require('child_process');

test.after(P.stopAll);

const FIELD_W = 1160, FIELD_H = 720;
// Places that the toolkits draw themselves (the menu panel, the status line, the prompt, the QR
// code, whose library chooses its own mask): everything else of the field must be the same
// pixels on every peer.
const OWN = [[16, 16, 473, 337], [16, 340, 600, 370], [16, 650, 440, 702], [489, 16, 810, 337]];

function fieldDiffers(a, b) {
  let n = 0;
  for (let y = 0; y < FIELD_H; y++)
    for (let x = 0; x < FIELD_W; x++) {
      if (OWN.some(([x1, y1, x2, y2]) => x >= x1 && x < x2 && y >= y1 && y < y2)) continue;
      if (a.px(x, y) !== b.px(x, y)) n++;
    }
  return n;
}

const pageShot = async (p) => P.decode(await p.page.screenshot({ type: 'png' }));

// Each peer holds its player's left key: the lines circle into themselves and the round ends.
async function circleToTheEnd(r, a, b, d) {
  await r.input({ 1: 1, 2: 1, 3: 1 }, async () => {
    await a.page.keyboard.down('Digit1');
    await b.page.keyboard.down('ControlLeft');
    P.xdotool(d, 'keydown', '4');
  });
  await r.until('the round to end', async () => {
    const over = (await P.shown(a, 'NewRaceLabel')) || (await P.shown(a, 'Panel2'));
    return over || { ok: false };
  }, { maxMs: 60000, chunk: 240 });
  await r.input({ 1: 1, 2: 1, 3: 1 }, async () => {
    await a.page.keyboard.up('Digit1');
    await b.page.keyboard.up('ControlLeft');
    P.xdotool(d, 'keyup', '4');
  });
}

// A room made by page a, joined by page b and, on request, by the desktop: peers 1, 2 and 3.
async function room(url, desktop) {
  const a = await P.openPage(url + '?check');
  const code = await P.makeRoom(a);
  const b = await P.openPage(`${url}?check#${code}`);
  await P.joinRoom(b);
  const d = desktop ? await P.startDesktop(`${url}#${code}`) : null;
  const peers = desktop ? 3 : 2;
  await P.until(`${peers} peers in the room`, async () =>
    (await P.status(a)).endsWith(`(${peers} eszköz)`) || { ok: false, status: await P.status(a) });
  if (d) await P.desktopWelcomed(d);
  return { a, b, d, code };
}

// Frame for frame the same, every peer having played through the same room time.
function allSame(frames, what, atLeast = 100) {
  for (let i = 1; i < frames.length; i++) {
    assert.equal(frames[i].length, frames[0].length, `${what[i]}: as many frames as ${what[0]}`);
    P.sameFrames(frames[0], frames[i], `${what[0]} and ${what[i]}`, atLeast);
  }
}

test('three peers, two pages and a desktop, play one game across modes', { timeout: 300000 },
    async () => {
  const server = await P.startServer(['--seed', '5', '--clock', 'manual']);
  const { a, b, d } = await room(server.url, true);
  const r = P.clocked(server, [a, b, d]);

  // Joining from every peer, the mode from the desktop, Space from a page.
  await r.input({ 1: 2, 2: 2, 3: 4 }, async () => {
    await a.page.keyboard.press('Digit1');
    await b.page.keyboard.press('ControlLeft');
    P.xdotool(d, 'key', '4', 'F2');
  });
  await P.until('players 1 to 3 joined in the continuous mode, seen on a', async () => {
    const seen = await a.page.evaluate(() => [1, 2, 3].map((i) =>
        !document.getElementById('Active' + i).hidden).concat(
        document.getElementById('LabelMod2').classList.contains('bold')));
    return seen.every(Boolean) || { ok: false, seen };
  });
  await r.input({ 2: 2 }, () => b.page.keyboard.press('Space'));
  await r.playing(a);
  assert.equal(await a.page.$eval('#Score1', (e) => e.textContent), '3');

  // Every peer's key turns its player on the other peers' screens within ten ticks.
  for (const [player, down, up, watcher] of [
    [1, () => a.page.keyboard.down('Digit1'), () => a.page.keyboard.up('Digit1'), b],
    [2, () => b.page.keyboard.down('ControlLeft'), () => b.page.keyboard.up('ControlLeft'), a],
    [3, () => P.xdotool(d, 'keydown', '4'), () => P.xdotool(d, 'keyup', '4'), b],
  ]) {
    const before = (await P.state(watcher, player)).angle;
    await r.input({ [player]: 1 }, down);
    await r.run(240);
    const after = (await P.state(watcher, player)).angle;
    assert.notEqual(after, before, `player ${player} turning on ${watcher.name}`);
    await r.input({ [player]: 1 }, up);
  }
  // A shot from the desktop.
  await r.input({ 3: 2 }, () => P.xdotool(d, 'key', 'r'));
  await r.until('player 3\'s bullet on a', async () => (await P.state(a, 3)).bullet === 1 ||
      { ok: false }, { maxMs: 480, chunk: 24 });

  // The rules box opens for all; the desktop closes it for all. The key is let go once the box
  // holds the keyboard, so that it never reaches the room.
  await r.input({ 2: 1 }, () => b.page.keyboard.down('F10'));
  await P.until('the rules box on every peer', async () => {
    const seen = [await a.page.$eval('#rules', (e) => e.open),
      await b.page.$eval('#rules', (e) => e.open), deskBox(d)];
    return seen.every(Boolean) || { ok: false, seen };
  });
  await b.page.keyboard.up('F10');
  assert.equal((await P.state(a, 1)).playing, false, 'the game waits under the box');
  await r.input({ 3: 1 }, () => P.xdotool(d, 'key', 'Return'));
  await P.until('the rules box closed on every peer', async () => {
    const seen = [await a.page.$eval('#rules', (e) => e.open),
      await b.page.$eval('#rules', (e) => e.open), deskBox(d)];
    return seen.every((open) => !open) || { ok: false, seen };
  });
  await r.playing(a);

  await circleToTheEnd(r, a, b, d);
  // The next round from the desktop, then Esc from a page brings the menu back for all.
  await r.input({ 3: 2 }, () => P.xdotool(d, 'key', 'space'));
  await r.playing(b);
  await r.run(480);
  await r.input({ 1: 2 }, () => a.page.keyboard.press('Escape'));
  await P.waitShown(b, 'Panel2');

  // Another game in the inheriting mode: its second round starts among silver lines.
  await r.input({ 1: 2, 2: 4, 3: 2 }, async () => {
    await b.page.keyboard.press('F3');
    await a.page.keyboard.press('Digit1');
    await b.page.keyboard.press('ControlLeft');
    P.xdotool(d, 'key', '4');
  });
  await P.until('three joined again', async () => (await P.shown(a, 'Active3')) || { ok: false });
  await r.input({ 3: 2 }, () => P.xdotool(d, 'key', 'space'));
  await r.playing(a);
  await circleToTheEnd(r, a, b, d);
  await r.input({ 1: 2 }, () => a.page.keyboard.press('Space'));
  await r.playing(b);
  await r.run(480);
  await r.input({ 2: 2 }, () => b.page.keyboard.press('Escape'));
  await r.settle();
  for (const p of [a, b]) await P.waitShown(p, 'Panel2');
  await P.until('the desktop in the menu too', async () => {
    const shot = P.desktopShot(d);
    return shot.px(20, 20) === 0x202020 || { ok: false, pixel: shot.px(20, 20).toString(16) };
  });

  // Frame for frame the same on all three, and the same field on every screen at the end.
  allSame([await P.frames(a), await P.frames(b), P.desktopFrames(d)],
      ['page a', 'page b', 'the desktop'], 200);
  const [sa, sb, sd] = [await pageShot(a), await pageShot(b), P.desktopShot(d)];
  assert.equal(fieldDiffers(sa, sb), 0, 'the two pages show the same field');
  assert.equal(fieldDiffers(sa, sd), 0, 'the desktop shows the same field as the pages');
  const scores = async (p) => p.page.$$eval('#Panel1 .score', (s) => s.map((e) => e.textContent));
  assert.deepEqual(await scores(a), await scores(b));
  assert.doesNotMatch(server.log, /disagree/);
  assert.deepEqual([...a.errors, ...b.errors], []);

  // Esc in the menu takes only its own peer out of the room.
  await b.page.keyboard.press('Escape');
  await P.waitShown(b, 'title');
  await P.until('two peers left in the room', async () =>
    (await P.status(a)).endsWith('(2 eszköz)') || { ok: false, status: await P.status(a) });
  assert.equal(await P.shown(a, 'Panel2'), true);
  for (const p of [a, b]) await P.closePage(p);
  await P.stopDesktop(d);
  await P.stop(server.proc);
});

const pageQr = async (p) => P.qrCodes(await p.page.screenshot({ type: 'png' }));
// The desktop's copy button, found in a screenshot as the line under the menu ends: its right
// edge is the last lit pixel of that line. Its centre, as [x, y].
function desktopCopyButton(shot) {
  let right = -1, top = -1, bottom = -1;
  for (let y = 340; y < 372; y++)
    for (let x = 16; x < 800; x++)
      if (shot.px(x, y) !== 0) {
        right = Math.max(right, x);
        if (top < 0) top = y;
        bottom = y;
      }
  assert.ok(right > 100, `expected the link's line under the menu, saw its right end at ${right}`);
  return [right - 12, Math.round((top + bottom) / 2)];
}
const desktopClipboard = (d) => {
  try {
    return execFileSync('xclip', ['-o', '-selection', 'clipboard'], { env: d.env,
      encoding: 'utf8', timeout: 10000 });
  } catch (e) {
    return `(nothing: ${String(e.stderr || e.message).trim()})`;
  }
};
const inviteShown = (p) => p.page.evaluate(() => (document.getElementById('Invite').hidden ? '' :
  document.getElementById('InviteLink').textContent));

test('inviting: the room\'s link in the menu and between rounds, copied, and its QR code on ' +
    'every big screen', { timeout: 200000 }, async () => {
  // A server behind a name of its own: nothing here ever connects to it.
  const server = await P.startServer(['--seed', '2', '--clock', 'manual',
    '--public-url', 'http://Tekervo.example:8080']);
  const { a, b, d, code } = await room(server.url, true);
  const link = `http://tekervo.example:8080/#${code}`;
  const r = P.clocked(server, [a, b, d]);
  for (const p of [a, b])
    await P.until(`the public link on ${p.name}`, async () =>
      (await inviteShown(p)) === link || { ok: false, seen: await inviteShown(p) });
  await P.until('the page\'s QR code read as the link', async () => {
    const seen = await pageQr(a);
    return (seen.length === 1 && seen[0] === link) || { ok: false, seen };
  });
  // Its caption under it; nothing says phones could not reach the server.
  assert.deepEqual(await a.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return { caption: $('InviteQrCaption').hidden ? '' : $('InviteQrCaption').textContent,
      under: $('InviteQrCaption').getBoundingClientRect().top >=
          $('InviteQr').getBoundingClientRect().bottom - 0.5, loopback: !$('InviteLoopback').hidden };
  }), { caption: 'Telefonnal: olvasd be a kódot', under: true, loopback: false });
  await P.until('the desktop\'s QR code read as the link', () => {
    const seen = P.desktopQr(d);
    return (seen.length === 1 && seen[0] === link) || { ok: false, seen };
  });

  // Copied with the button, which is no player's mouse button: only the key after it is logged.
  await a.chrome.browser.defaultBrowserContext().overridePermissions(server.url.slice(0, -1),
      ['clipboard-read', 'clipboard-write']);
  const before = (await P.clock(server)).byPeer;
  await a.page.click('#InviteCopy');
  await P.until('the link on the clipboard', async () => {
    const seen = await a.page.evaluate(() => navigator.clipboard.readText());
    return seen === link || { ok: false, seen };
  });
  // The desktop's button, clicked with the mouse row's own button; the pointer then back over
  // the field, where the keyboard follows it.
  const [x, y] = desktopCopyButton(P.desktopShot(d));
  P.xdotool(d, 'mousemove', String(x), String(y), 'click', '1', 'mousemove', '600', '500');
  await P.until('the link on the desktop\'s clipboard', () => {
    const seen = desktopClipboard(d);
    return seen === link || { ok: false, seen };
  });
  await r.input({ 1: 2, 2: 2, 3: 2 }, async () => {
    await a.page.keyboard.press('Digit1');
    await b.page.keyboard.press('ControlLeft');
    P.xdotool(d, 'key', '4');
  });
  const after = (await P.clock(server)).byPeer;
  assert.equal((after[1] || 0) - (before[1] || 0), 2, 'page a\'s input: the key alone, not the click');
  assert.equal((after[3] || 0) - (before[3] || 0), 2, 'the desktop\'s input: the key alone, not ' +
    'the click');
  await r.settle();
  assert.equal(await P.shown(a, 'Active7'), false, 'the mouse row not joined by the click');

  // In play nothing of it covers the field.
  await r.input({ 1: 2 }, () => a.page.keyboard.press('Space'));
  await r.playing(a);
  await r.settle();
  for (const p of [a, b]) {
    assert.equal(await inviteShown(p), '', `no link in play on ${p.name}`);
    assert.equal(await P.shown(p, 'InviteQr'), false, `no QR code in play on ${p.name}`);
    assert.equal(await P.shown(p, 'InviteQrCaption'), false, `no caption in play on ${p.name}`);
  }
  await P.until('no QR code in play on the desktop', () => {
    const seen = P.desktopQr(d);
    return seen.length === 0 || { ok: false, seen };
  });

  // Between rounds the link is back, the field seen whole; with the menu, the QR code too.
  await circleToTheEnd(r, a, b, d);
  await r.settle();
  assert.equal(await P.shown(a, 'NewRaceLabel'), true);
  for (const p of [a, b]) assert.equal(await inviteShown(p), link, `the link between rounds on ${p.name}`);
  assert.equal(await P.shown(a, 'InviteShare'), false, 'no share sheet in this browser');
  assert.equal(await P.shown(a, 'InviteQr'), false, 'the field between rounds seen whole');
  // A browser with a share sheet (a phone's) offers it; it gets the link.
  await a.page.evaluate(() => Object.defineProperty(navigator, 'share', { configurable: true,
    value: (data) => { window.sharedInvite = data; return Promise.resolve(); } }));
  await r.input({ 1: 2 }, () => a.page.keyboard.press('Escape'));
  await r.settle();
  await P.waitShown(a, 'InviteQr');
  assert.deepEqual(await pageQr(a), [link]);
  await a.page.click('#InviteShare');
  await P.until('the link handed to the share sheet', async () => {
    const seen = await a.page.evaluate(() => window.sharedInvite);
    return (seen && seen.url === link) || { ok: false, seen };
  });
  assert.deepEqual([...a.errors, ...b.errors], []);
  for (const p of [a, b]) await P.closePage(p);
  await P.stopDesktop(d);
  await P.stop(server.proc);
});

function deskBox(d) {
  try {
    P.xdotool(d, 'search', '--name', '^Játékszabályok$');
    return true;
  } catch (e) {
    return false;
  }
}

test('a peer killed holding a key, a peer joining mid-round, the server killed',
    { timeout: 200000 }, async () => {
  // Seed 1's round in the wall-less mode lasts about 17 s with every line straight, far longer
  // than the room time this runs for.
  const server = await P.startServer(['--seed', '1', '--clock', 'manual']);
  const { a, b, d, code } = await room(server.url, true);
  const c = await P.openPage(`${server.url}?check#${code}`, { width: 1024, height: 600 });
  const r = P.clocked(server, [a, b, d]);
  await r.input({ 1: 4, 2: 2, 3: 2 }, async () => {
    await a.page.keyboard.press('F4');
    await a.page.keyboard.press('Digit1');
    await b.page.keyboard.press('ControlLeft');
    P.xdotool(d, 'key', '4');
  });
  await P.until('three joined', async () => (await P.shown(a, 'Active3')) || { ok: false });
  await r.input({ 1: 2 }, () => a.page.keyboard.press('Space'));
  await r.playing(a);
  await r.run(480);

  // The desktop holds player 3's key and goes away: the key is let go for everybody at once.
  const player3 = async () => ({ ...(await P.state(a, 3)), round: (await P.state(a, 1)).playing });
  const held = await player3();
  await r.input({ 3: 1 }, () => P.xdotool(d, 'keydown', '5'));
  await r.run(240);
  const turning = await player3();
  assert.notEqual(turning.angle, held.angle, 'player 3 turning');
  await P.stopDesktop(d, 'SIGKILL');
  await P.until('the server to notice the desktop gone', () =>
    /peer 3 went away/.test(server.log) || { ok: false, log: server.log });
  r.peers.pop();
  await r.run(48);
  const let_go = await player3();
  await r.run(480);
  const later = await player3();
  assert.ok(later.angle === let_go.angle && later.round,
      `expected player 3 straight on again, the round running; saw ${JSON.stringify(let_go)} ` +
      `then ${JSON.stringify(later)}`);

  // A late joiner shows what the others show at once: the whole game up to now, caught up.
  await c.page.keyboard.press('Enter');
  await P.waitShown(c, 'Form1');
  r.peers.push(c);
  await r.settle();
  assert.equal((await P.state(c, 1)).playing, true, 'the joiner in the running round');
  const check = await c.page.evaluate(() => window.tekervoCheck);
  assert.equal(check.mismatches, 0, 'the joiner\'s canvas shows its game\'s frames');
  allSame([await P.frames(a), await P.frames(b), await P.frames(c)],
      ['page a', 'page b', 'the joiner']);

  // A desktop that joins again, then the server goes away in the middle of the round: every
  // client says so and stays usable. Real time from here: noticing a lost server is the point.
  const d2 = await P.startDesktop(`${server.url}#${code}`);
  await P.until('the desktop back in the room', () =>
    /joined, 4 peers/.test(server.log) || { ok: false, log: server.log });
  await P.stop(server.proc, 'SIGKILL');
  // Each tries to come back for 30 s, saying so, then gives up.
  for (const p of [a, b, c])
    await P.until(`${p.name} coming back`, async () =>
      (await P.status(p)) === 'Megszakadt a kapcsolat, újracsatlakozás...' ||
      { ok: false, status: await P.status(p) });
  for (const p of [a, b, c]) {
    await P.until(`${p.name} giving up`, async () => (await P.shown(p, 'title')) || { ok: false },
        { timeout: 45000 });
    assert.equal(await p.page.$eval('#titleStatus', (e) => e.textContent),
        'Megszakadt a kapcsolat a szerverrel.');
  }
  // A key on the title tries the room again, and says how that went.
  await a.page.keyboard.press('KeyA');
  await P.until('another try, refused', async () => {
    const seen = await a.page.$eval('#titleStatus', (e) => e.textContent);
    return seen === 'A szerver nem érhető el.' || { ok: false, seen };
  });
  // The desktop shows its own menu with the line, and its keys act there.
  await P.until('the desktop\'s own menu', async () => {
    const shot = P.desktopShot(d2);
    return shot.px(20, 20) === 0x202020 || { ok: false, pixel: shot.px(20, 20).toString(16) };
  });
  // Player 1's "Aktív", red, beside the key row.
  const red = () => {
    const shot = P.desktopShot(d2);
    let n = 0;
    for (let x = 130; x < 170; x++) for (let y = 124; y < 140; y++) n += shot.px(x, y) === 0xff0000;
    return n;
  };
  assert.equal(red(), 0, 'nobody has joined the desktop\'s own game yet');
  P.xdotool(d2, 'key', '1');
  await P.until('player 1 joining the desktop\'s own game', () => red() > 0 || { ok: false });
  assert.deepEqual([...a.errors, ...b.errors, ...c.errors], []);
  for (const p of [a, b, c]) await P.closePage(p);
  await P.stopDesktop(d2);
});

test('a slow network: 50 ms round trip, jitter and lost segments, the same game',
    { timeout: 200000 }, async () => {
  const server = await P.startServer(['--seed', '3', '--clock', 'manual']);
  const proxy = await startProxy({ target: server.port, delay: 25, jitter: 10, loss: 0.01 });
  const { a, b } = await room(`http://127.0.0.1:${proxy.port}/`, false);
  const r = P.clocked(server, [a, b]);
  await r.input({ 1: 2, 2: 2 }, async () => {
    await a.page.keyboard.press('Digit1');
    await b.page.keyboard.press('ControlLeft');
  });
  await P.waitShown(a, 'Active2');
  await r.input({ 2: 2 }, () => b.page.keyboard.press('Space'));
  await r.playing(a);
  // The clock moves as steps would: each of its steps reaches the peers late and unevenly.
  for (let i = 0; i < 6; i++) {
    await r.input({ 1: 1, 2: 1 }, async () => {
      await a.page.keyboard.down('Digit1');
      await b.page.keyboard.down('AltLeft');
    });
    await P.run(server, r.peers, 240, 24);
    await r.input({ 1: 1, 2: 1 }, async () => {
      await a.page.keyboard.up('Digit1');
      await b.page.keyboard.up('AltLeft');
    });
    await P.run(server, r.peers, 240, 24);
  }
  await r.input({ 1: 4 }, async () => {
    await a.page.keyboard.press('Digit2');
    await a.page.keyboard.press('Escape');
  });
  await r.settle();
  await P.waitShown(b, 'Panel2');
  allSame([await P.frames(a), await P.frames(b)], ['page a', 'page b through the slow proxy']);
  assert.doesNotMatch(server.log, /disagree/);
  for (const p of [a, b]) await P.closePage(p);
  await proxy.close();
  await P.stop(server.proc);
});

test('a connection that dies without a word: the page comes back as the same peer',
    { timeout: 200000 }, async () => {
  const server = await P.startServer(['--seed', '6', '--clock', 'manual']);
  const proxy = await startProxy({ target: server.port });
  const a = await P.openPage(server.url + '?check');
  const code = await P.makeRoom(a);
  const b = await P.openPage(`http://127.0.0.1:${proxy.port}/?check#${code}`);
  await P.joinRoom(b);
  await P.until('2 peers in the room', async () =>
    (await P.status(a)).endsWith('(2 eszköz)') || { ok: false, status: await P.status(a) });
  const r = P.clocked(server, [a, b]);
  await r.wallless(a, b);
  await r.run(480);

  // b's connection dies; the server still has it seated. b tries again and is turned away
  // until the network is back, while a plays on.
  const before = (await P.clock(server)).byPeer;
  proxy.refuse(true);
  assert.equal(proxy.cut(), 1, 'one room connection through the proxy');
  await P.until('b saying it is coming back', async () =>
    (await P.status(b)) === 'Megszakadt a kapcsolat, újracsatlakozás...' ||
    { ok: false, status: await P.status(b) });
  await r.input({ 1: 1 }, () => a.page.keyboard.down('Digit1'));
  await P.run(server, [a], 480);
  await r.input({ 1: 1 }, () => a.page.keyboard.up('Digit1'));
  proxy.refuse(false);

  // Back as peer 2: its old connection put out, no Leave and no Join, only the Deactivate it
  // sends once back; then it catches up and plays on with a.
  await P.until('the server to take b back', async () =>
    ((await P.clock(server)).byPeer['2'] === before['2'] + 1 && /peer 2 came back/.test(server.log))
    || { ok: false, byPeer: (await P.clock(server)).byPeer, before, log: server.log });
  await r.settle();
  assert.equal(await P.status(b), await P.status(a));
  await r.input({ 2: 1 }, () => b.page.keyboard.down('ControlLeft'));
  await r.run(480);
  await r.input({ 2: 1 }, () => b.page.keyboard.up('ControlLeft'));
  await r.run(480);
  await r.input({ 1: 2 }, () => a.page.keyboard.press('Escape'));
  await r.settle();
  await P.waitShown(b, 'Panel2');

  allSame([await P.frames(a), await P.frames(b)], ['page a', 'page b, back after the cut']);
  const room = await P.clock(server);
  assert.equal(room.byPeer['2'], before['2'] + 3, 'peer 2 logged only its Deactivate and a key');
  assert.doesNotMatch(server.log, /peer 2 left|disagree|differs/);
  assert.equal((await b.page.evaluate(() => window.tekervoCheck)).mismatches, 0);
  assert.deepEqual([...a.errors, ...b.errors], []);
  for (const p of [a, b]) await P.closePage(p);
  await proxy.close();
  await P.stop(server.proc);
});

test('a computer player in a room: both pages compute the same moves', { timeout: 200000 },
    async () => {
  const server = await P.startServer(['--seed', '6', '--clock', 'manual']);
  const { a, b } = await room(server.url, false);
  const r = P.clocked(server, [a, b]);
  // One person on page a; page b's fire key of row 2 gives that row to the computer, steps it
  // through the levels, frees it after the strongest and gives it to the computer's second level.
  const row2Seen = async (want) => {
    for (const [name, p] of [['a', a], ['b', b]])
      await P.until(`row 2 ${JSON.stringify(want)}, seen on page ${name}`, async () => {
        const seen = await p.page.$eval('#Active2', (e) => [e.hidden, e.textContent]);
        return isDeepStrictEqual(seen, want) || { ok: false, seen };
      });
  };
  const pressX = (n) => r.input({ 2: 2 * n }, async () => {
    for (let k = 0; k < n; k++) await b.page.keyboard.press('KeyX');
  });
  await r.input({ 1: 2, 2: 2 }, async () => {
    await a.page.keyboard.press('Digit1');
    await b.page.keyboard.press('KeyX');
  });
  await row2Seen([false, 'Gép 1']);
  await pressX(3);
  await row2Seen([false, 'Gép 4']);
  await pressX(1);
  await row2Seen([true, 'Aktív']);
  await pressX(2);
  await row2Seen([false, 'Gép 2']);
  await r.input({ 1: 2 }, () => a.page.keyboard.press('Space'));
  await r.playing(a);
  const from = await P.state(a, 2);
  // The person circles into their own line; the computer plays on until then.
  await r.input({ 1: 1 }, () => a.page.keyboard.down('Digit1'));
  await r.until('the round to end', async () => (await P.shown(a, 'NewRaceLabel')) ||
    { ok: false }, { maxMs: 60000, chunk: 240 });
  await r.input({ 1: 1 }, () => a.page.keyboard.up('Digit1'));
  await r.settle();
  const to = await P.state(b, 2);
  assert.ok(Math.hypot(to.x - from.x, to.y - from.y) > 30,
      `the computer's head moved on b: from ${JSON.stringify(from)} to ${JSON.stringify(to)}`);
  allSame([await P.frames(a), await P.frames(b)], ['page a', 'page b']);
  assert.doesNotMatch(server.log, /disagree/);
  for (const p of [a, b]) await P.closePage(p);
  await P.stop(server.proc);
});

test('a round left to computers is played out quickly, the same on both pages',
    { timeout: 200000 }, async () => {
  const server = await P.startServer(['--seed', '9', '--clock', 'manual']);
  const { a, b } = await room(server.url, false);
  const r = P.clocked(server, [a, b]);
  // A person on page a; page b gives rows 2 and 3 to the strongest computer.
  await r.input({ 1: 2, 2: 16 }, async () => {
    await a.page.keyboard.press('Digit1');
    for (let k = 0; k < 4; k++) {
      await b.page.keyboard.press('KeyX');
      await b.page.keyboard.press('KeyR');
    }
  });
  for (const p of [a, b])
    await P.until(`rows 2 and 3 at "Gép 4" on ${p.name}`, async () => {
      const seen = await p.page.$$eval('#Active2, #Active3', (es) => es.map((e) => e.textContent));
      return isDeepStrictEqual(seen, ['Gép 4', 'Gép 4']) || { ok: false, seen };
    });
  await r.input({ 1: 2 }, () => a.page.keyboard.press('Space'));
  await r.playing(a);
  // The person circles into their own line; then only computers move.
  await r.input({ 1: 1 }, () => a.page.keyboard.down('Digit1'));
  await r.until('the person to crash', async () => !(await P.state(a, 1)).inRound ||
    { ok: false }, { maxMs: 60000, chunk: 240 });
  await r.input({ 1: 1 }, () => a.page.keyboard.up('Digit1'));
  const heads = async (p) => Promise.all([2, 3].map((i) => P.state(p, i)));
  const before = await heads(a);
  assert.ok(before.every((h) => h.inRound), `both computers still in the round: ${
    JSON.stringify(before)}`);
  // Ten firings of 24 ms move a head 30 pixels at one tick a firing, several times that now.
  await r.run(240);
  const after = await heads(a);
  const moved = after.map((h, k) => Math.hypot(h.x - before[k].x, h.y - before[k].y));
  assert.ok(!after.every((h) => h.inRound) || Math.max(...moved) > 60,
      `a computer's head moved more than 60 pixels in 240 ms of room time: ${moved}`);
  await r.until('the computers to end the round', async () =>
    (await P.shown(a, 'NewRaceLabel')) || (await P.shown(a, 'Panel2')) || { ok: false },
    { maxMs: 15000, chunk: 240 });
  await r.settle();
  const scores = async (p) => (await Promise.all([1, 2, 3].map((i) => P.state(p, i))))
    .map((s) => [s.score, s.inRound]);
  assert.deepEqual(await scores(b), await scores(a), 'page b ends the round as page a does');
  allSame([await P.frames(a), await P.frames(b)], ['page a', 'page b']);
  assert.doesNotMatch(server.log, /disagree/);
  for (const p of [a, b]) await P.closePage(p);
  await P.stop(server.proc);
});

test('two games that differ are caught: every peer is told and the room closes',
    { timeout: 120000 }, async () => {
  const server = await P.startServer(['--seed', '4', '--clock', 'manual']);
  const { a, b } = await room(server.url, false);
  const r = P.clocked(server, [a, b]);
  await r.wallless(a, b);
  await b.page.evaluate(() => window.tekervoDiverge());
  // The next whole second's digests differ.
  const said = async (p) => {
    const seen = await p.page.$eval('#titleStatus', (e) => e.textContent);
    return /^Eltérés/.test(seen) || { ok: false, seen };
  };
  await r.until('a to say the games differ', () => said(a), { maxMs: 3000, chunk: 240 });
  await P.until('b to say the games differ', () => said(b));
  // The server's log is written off its loop, so its line may come after the peers' refusals.
  await P.until('the server to log the disagreement', () =>
    /disagree/.test(server.log) || { ok: false, log: server.log });
  for (const p of [a, b]) await P.closePage(p);
  await P.stop(server.proc);
});

test('a link only this machine can open: no QR code, but why and how to let phones in',
    { timeout: 120000 }, async () => {
  const server = await P.startServer();  // on the loopback alone, as `make serve` starts it
  const a = await P.openPage(server.url + '?check');
  await P.makeRoom(a);
  await P.waitShown(a, 'InviteLoopback');
  const seen = await a.page.evaluate(() => ({
    link: document.getElementById('InviteLink').textContent,
    line: document.getElementById('InviteLoopback').textContent.replace(/\s+/g, ' ').trim(),
    qr: !document.getElementById('InviteQr').hidden,
    caption: !document.getElementById('InviteQrCaption').hidden,
  }));
  assert.match(seen.link, /^http:\/\/127\.0\.0\.1:\d+\/#[A-Z2-9]{6}$/);
  assert.equal(seen.line, 'A telefonok nem érik el ezt a címet: a szerver csak ezen a gépen ' +
    'fogad kapcsolatot. Így indítva a telefonok is elérik: make serve ARGS="--address 0.0.0.0" ' +
    'vagy tekervo-server --address 0.0.0.0');
  assert.deepEqual([seen.qr, seen.caption], [false, false], 'no code to scan, no caption');
  assert.deepEqual(await pageQr(a), [], 'no QR code on the screen');
  assert.deepEqual(a.errors, []);
  await P.closePage(a);
  await P.stop(server.proc);
});

test('a code that leads nowhere offers a new room and the game at one computer',
    { timeout: 120000 }, async () => {
  const server = await P.startServer();
  const title = (p) => p.page.evaluate(() => Object.fromEntries(
      ['titleHint', 'titleStatus', 'makeRoom', 'playHere', 'asWhat', 'titleScan'].map((id) => {
        const e = document.getElementById(id);
        return [id, e.hidden ? null : e.textContent];
      })));
  // Each way out, from a page of its own.
  for (const [button, after] of [
    ['makeRoom', async (p) => {
      await P.until('a new room\'s code in the address', () => p.page.evaluate(() =>
        /^#[A-Z2-9]{6}$/.test(location.hash) && location.hash !== '#ABCDEF'));
      await P.waitShown(p, 'Panel2');
      await P.waitShown(p, 'Invite');
    }],
    ['playHere', async (p) => {
      await P.waitShown(p, 'Panel2');
      assert.equal(await p.page.evaluate(() => location.hash), '', 'the dead code dropped');
      assert.equal(await P.status(p), '', 'no room, no link');
      await p.page.keyboard.press('Digit1');
      await P.waitShown(p, 'Active1');
    }]]) {
    const p = await P.openPage(server.url + '?check#ABCDEF');
    await p.page.keyboard.press('Enter');
    await P.until('the title offering a way on', async () => {
      const seen = await title(p);
      return (seen.titleStatus === 'Nincs ilyen szoba.' && !(await P.shown(p, 'Form1'))) ||
          { ok: false, seen };
    });
    assert.deepEqual(await title(p), { titleHint: 'Szoba: ABCDEF – újra próbálni: kattintás ' +
      'vagy egy billentyű', titleStatus: 'Nincs ilyen szoba.', makeRoom: 'Szoba barátokkal',
    playHere: 'Játék ezen a gépen', asWhat: null, titleScan: null });
    await p.page.click('#' + button);
    await after(p);
    assert.deepEqual(p.errors, [], `${button}: no script errors`);
    await P.closePage(p);
  }
  await P.stop(server.proc);
});

test('what goes wrong is said in one line: no room, no server', async () => {
  const server = await P.startServer();
  const a = await P.openPage(server.url + '?check#ABCDEF');
  const said = (text) => P.until(`the title saying "${text}"`, async () => {
    const seen = await a.page.$eval('#titleStatus', (e) => e.textContent);
    return (seen === text && !(await P.shown(a, 'Form1'))) || { ok: false, seen };
  });
  await a.page.keyboard.press('Enter');
  await said('Nincs ilyen szoba.');
  await P.stop(server.proc);
  await a.page.keyboard.press('Enter');
  await said('A szerver nem érhető el.');
  await P.closePage(a);
});

test('room links as they come back from chat programs and hands', { timeout: 120000 },
    async () => {
  const server = await P.startServer();
  const broken = 'A szoba címe sérült (hibás %-jel): kérjen új linket.';
  const bad = 'Hibás szobakód: hat betű vagy szám kell, például K7Q2XM.';
  const long = 'A szobakód túl hosszú: hat jelből áll, például K7Q2XM.';
  const a = await P.openPage(server.url + '?check');
  for (const [hash, line] of [['%', broken], ['K7Q2%E9', broken], ['abc', bad],
    ['K7Q2X', bad], ['K7Q2XO', bad], ['A'.repeat(500), long]]) {
    await a.page.evaluate((h) => { location.hash = h; }, hash);
    await P.until(`the title saying "${line}" for #${hash.slice(0, 12)}`, async () => {
      const seen = await a.page.$eval('#titleStatus', (e) => e.textContent);
      return seen === line || { ok: false, seen };
    });
  }
  // The page still works: a key starts the game at one computer.
  await a.page.keyboard.press('Enter');
  await P.waitShown(a, 'Form1');
  assert.deepEqual(a.errors, []);
  await P.closePage(a);

  // A code in lower case, with spaces in and about it, joins its room.
  const b = await P.openPage(server.url + '?check');
  const code = await P.makeRoom(b);
  const c = await P.openPage(`${server.url}?check#%20${code.slice(0, 3).toLowerCase()}%20${code.slice(3)}%20`);
  await P.joinRoom(c);
  await P.until('2 peers in the room', async () =>
    (await P.status(b)).endsWith('(2 eszköz)') || { ok: false, status: await P.status(b) });
  for (const p of [b, c]) await P.closePage(p);
  await P.stop(server.proc);
});

// The page as the server sends it: compressed, kept by the browser while it is the same, and run
// under its policy, which refuses nothing of the page's own (its rooms' WebSocket included) and
// whatever else comes inline.
test('the served page under its Content-Security-Policy', { timeout: 120000 }, async () => {
  const server = await P.startServer();
  const a = await P.openPage(server.url + '?check');
  const code = await P.makeRoom(a);
  assert.match(code, /^[A-Z2-9]{6}$/);
  assert.deepEqual(a.errors, [], 'nothing of the page refused');
  const loaded = () => a.page.evaluate(() => {
    const n = performance.getEntriesByType('navigation')[0];
    return { encoded: n.encodedBodySize, decoded: n.decodedBodySize, transfer: n.transferSize };
  });
  const first = await loaded();
  assert.ok(first.encoded < first.decoded / 2, `gzip: ${JSON.stringify(first)}`);

  const ran = await a.page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.injected = true';
    document.body.append(s);
    return window.injected === true;
  });
  assert.equal(ran, false, 'an injected inline script ran');
  await P.until('the injected script refused on the console', () =>
    a.errors.some((e) => /inline script/.test(e)) || { ok: false, errors: a.errors });

  // Asked again, the server says the browser's copy is still the page.
  a.errors.length = 0;
  await a.page.reload();
  await a.page.waitForSelector('html[data-ready="1"]', { timeout: 20000 });
  const again = await loaded();
  assert.ok(again.transfer < again.encoded, `a 304 and the copy: ${JSON.stringify(again)}`);
  assert.deepEqual(a.errors, []);
  await P.closePage(a);
  await P.stop(server.proc);
});
