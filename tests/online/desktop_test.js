// The desktop game in a room, as the big screen of a living room: its invitation beside the menu
// and a game's end, against the room's page, on the loopback and the server's test clock.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const P = require('./peers');

test.after(P.stopAll);

// Beside the menu, where the QR code or the note instead of it stands.
const BESIDE = { x1: 489, y1: 16, x2: 810, y2: 337 };
const PLAYER_COLOURS = [0, 0xff0000, 0xffff00, 0x0000ff, 0x808000, 0x00ff00, 0xff00ff, 0x00ffff];

// The desktop's screen as a PNG; with TEKERVO_SHOTS set, kept there to be looked at.
function desktopPng(d, name) {
  const png = execFileSync('import', ['-window', 'root', 'PNG24:-'], { env: d.env,
    maxBuffer: 64 << 20 });
  if (process.env.TEKERVO_SHOTS) fs.writeFileSync(path.join(process.env.TEKERVO_SHOTS, name), png);
  return png;
}

// Pixels of `colour` in a place of a screenshot; with `lit`, those not black.
function count(shot, colour, { x1, y1, x2, y2 }, lit = false) {
  let n = 0;
  for (let y = y1; y < y2; y++)
    for (let x = x1; x < x2; x++) n += lit ? shot.px(x, y) !== 0 : shot.px(x, y) === colour;
  return n;
}

// The rows beside the menu that are white for 100 pixels on end: the QR code's quiet zone, if any.
function whiteRows(shot) {
  const rows = [];
  for (let y = BESIDE.y1; y < BESIDE.y2 + 40; y++) {
    let run = 0, longest = 0;
    for (let x = BESIDE.x1; x < BESIDE.x2; x++) {
      run = shot.px(x, y) === 0xffffff ? run + 1 : 0;
      longest = Math.max(longest, run);
    }
    if (longest >= 100) rows.push(y);
  }
  return rows;
}

// The desktop's game's end as its window shows it, line by line; [] while it shows none.
function desktopGameEnd(d) {
  try {
    return fs.readFileSync(d.frameLog + '.gameend', 'utf8').split('\n').filter(Boolean);
  } catch (e) {
    return [];
  }
}

// A room made by a page (peer 1) and joined by the desktop (peer 2).
async function pageAndDesktop(server) {
  const a = await P.openPage(server.url + '?check');
  const code = await P.makeRoom(a);
  const d = await P.startDesktop(`${server.url}#${code}`);
  await P.until('2 peers in the room', async () =>
    (await P.status(a)).endsWith('(2 eszköz)') || { ok: false, status: await P.status(a) });
  await P.desktopWelcomed(d);
  return { a, d, code };
}

test('the desktop\'s invitation: a loopback link says why phones cannot reach it, a public one ' +
    'is a QR code with its caption', { timeout: 200000 }, async () => {
  // On the loopback alone, as `make serve` starts it.
  const local = await P.startServer();
  let { a, d } = await pageAndDesktop(local);
  await P.until('the note instead of the QR code on the desktop', () => {
    const shot = P.decode(desktopPng(d, 'invite-loopback.png'));
    // Its commands in yellow, its box beside the menu, no code.
    const seen = { yellow: count(shot, 0xffff80, BESIDE), white: whiteRows(shot).length };
    return (seen.yellow > 50 && seen.white < 4) || { ok: false, seen };
  });
  assert.deepEqual(P.desktopQr(d), [], 'no QR code on the desktop');
  await P.closePage(a);
  await P.stopDesktop(d);
  await P.stop(local.proc);

  // Behind a name of the house's network: nothing here ever connects to it.
  const lan = await P.startServer(['--public-url', 'http://tekervo.lan:8080']);
  let code;
  ({ a, d, code } = await pageAndDesktop(lan));
  const link = `http://tekervo.lan:8080/#${code}`;
  await P.until('the desktop\'s QR code read as the link', () => {
    const seen = P.desktopQr(d);
    return (seen.length === 1 && seen[0] === link) || { ok: false, seen };
  });
  const shot = P.decode(desktopPng(d, 'invite-public.png'));
  const square = whiteRows(shot);
  const [top, bottom] = [square[0], square[square.length - 1]];
  assert.equal(top, BESIDE.y1, 'the code at the menu\'s top');
  // The caption's letters under the code, inside the menu's height.
  const caption = count(shot, 0, { ...BESIDE, y1: bottom + 1, y2: BESIDE.y2 }, true);
  assert.ok(caption > 150, `expected the caption under the code, saw ${caption} lit pixels`);
  assert.equal(count(shot, 0xffff80, BESIDE), 0, 'no note about the loopback');
  await P.closePage(a);
  await P.stopDesktop(d);
  await P.stop(lan.proc);
});

test('a room\'s game end on the desktop: the final scores in order and the winner, as the page ' +
    'shows them, until Space', { timeout: 400000 }, async () => {
  const server = await P.startServer(['--seed', '11', '--clock', 'manual']);
  const { a, d } = await pageAndDesktop(server);
  const r = P.clocked(server, [a, d]);
  // Rows 2 and 3 to the computer; rounds of computers alone are soon over.
  await r.input({ 1: 4 }, async () => {
    await a.page.keyboard.press('KeyX');
    await a.page.keyboard.press('KeyR');
  });
  await P.waitShown(a, 'Active3');
  // Each round started from the desktop, until the best reaches the target.
  let ended = null;
  for (let round = 0; !ended; round++) {
    assert.ok(round < 40, 'the game ended within 40 rounds');
    await r.input({ 2: 2 }, () => P.xdotool(d, 'key', 'space'));
    await r.until('the round to start', async () => !(await P.shown(a, 'Panel2')) &&
      !(await P.shown(a, 'NewRaceLabel')) || { ok: false });
    const seen = await r.until('the round or the game to end', async () =>
      (await P.gameEnd(a)) || (await P.shown(a, 'NewRaceLabel')) || { ok: false },
    { maxMs: 60000, chunk: 240 });
    if (seen !== true) ended = seen;
  }
  await r.settle();
  const want = [ended.title, ended.winner, ...ended.scores, 'Tovább: SPACE'];
  await P.until('the desktop to show the game\'s end as the page does', () => {
    const seen = desktopGameEnd(d);
    return seen.join('\n') === want.join('\n') || { ok: false, seen, want };
  });
  assert.match(ended.winner, /^Győztes: [23]\. játékos$/);
  // On its screen: the winner's colour is seen whole only in its swatch, the field dimmed under it.
  const winner = Number(/(\d)\. játékos$/.exec(ended.winner)[1]);
  const shot = P.decode(desktopPng(d, 'game-end.png'));
  const swatch = count(shot, PLAYER_COLOURS[winner], { x1: 0, y1: 0, x2: 1280, y2: 720 });
  assert.ok(swatch > 300, `expected the winner's swatch on the desktop, saw ${swatch} pixels`);

  // Space closes it, and neither its press nor its release reaches the room.
  const before = (await P.clock(server)).byPeer;
  P.xdotool(d, 'key', 'space');
  await P.until('the desktop to close the game\'s end', () =>
    desktopGameEnd(d).length === 0 || { ok: false, seen: desktopGameEnd(d) });
  await r.run(480);
  assert.deepEqual((await P.clock(server)).byPeer, before, 'nothing of the closing sent');
  assert.equal(await P.shown(a, 'Panel2'), true, 'the room in the menu');
  desktopPng(d, 'after-game-end.png');
  assert.deepEqual(a.errors, []);
  await P.closePage(a);
  await P.stopDesktop(d);
  await P.stop(server.proc);
});
