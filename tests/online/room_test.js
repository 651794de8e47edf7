// Rooms with friends end to end: the room server, pages in headless chromium and the desktop game
// under Xvfb, all on the loopback. Every peer must show the same game, frame for frame.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const P = require('./peers');
const { startProxy } = require('./proxy');

test.after(P.stopAll);

const FIELD_W = 1160, FIELD_H = 720;
// Places that the toolkits draw themselves (the menu panel, the status line, the prompt):
// everything else of the field must be the same pixels on every peer.
const OWN = [[16, 16, 473, 337], [16, 340, 600, 370], [16, 650, 440, 702]];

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
const hold = (ms) => new Promise((r) => setTimeout(r, ms));
const playing = (p, on = true) => P.until(`play ${on ? 'running' : 'stopped'} on ${p.name}`,
    async () => (await P.state(p, 1)).playing === on || { ok: false });

// Each peer holds its player's left key: the lines circle into themselves and the round ends.
async function circleToTheEnd(a, b, d) {
  await a.page.keyboard.down('Digit1');
  await b.page.keyboard.down('ControlLeft');
  P.xdotool(d, 'keydown', '4');
  await P.until('the round to end', async () => {
    const over = (await P.shown(a, 'NewRaceLabel')) || (await P.shown(a, 'Panel2'));
    return over || { ok: false };
  }, { timeout: 30000 });
  await a.page.keyboard.up('Digit1');
  await b.page.keyboard.up('ControlLeft');
  P.xdotool(d, 'keyup', '4');
}

// A room made by page a, joined by page b and, on request, by the desktop.
async function room(url, desktop) {
  const a = await P.openPage(url + '?check');
  const code = await P.makeRoom(a);
  const b = await P.openPage(`${url}?check#${code}`);
  await P.joinRoom(b);
  const d = desktop ? await P.startDesktop(`${url}#${code}`) : null;
  const peers = desktop ? 3 : 2;
  await P.until(`${peers} peers in the room`, async () =>
    (await P.status(a)).endsWith(`(${peers} gép)`) || { ok: false, status: await P.status(a) });
  return { a, b, d, code };
}

test('three peers, two pages and a desktop, play one game across modes', async () => {
  const server = await P.startServer(['--seed', '5']);
  const { a, b, d } = await room(server.url, true);

  // Joining from every peer, the mode from the desktop, Space from a page.
  await a.page.keyboard.press('Digit1');
  await b.page.keyboard.press('ControlLeft');
  P.xdotool(d, 'key', '4', 'F2');
  await P.until('players 1 to 3 joined in the continuous mode, seen on a', async () => {
    const seen = await a.page.evaluate(() => [1, 2, 3].map((i) =>
        !document.getElementById('Active' + i).hidden).concat(
        document.getElementById('LabelMod2').classList.contains('bold')));
    return seen.every(Boolean) || { ok: false, seen };
  });
  await b.page.keyboard.press('Space');
  await playing(a);
  assert.equal(await a.page.$eval('#Score1', (e) => e.textContent), '3');

  // Every peer's key turns its player on the other peers' screens.
  for (const [player, down, up, watcher] of [
    [1, () => a.page.keyboard.down('Digit1'), () => a.page.keyboard.up('Digit1'), b],
    [2, () => b.page.keyboard.down('ControlLeft'), () => b.page.keyboard.up('ControlLeft'), a],
    [3, () => P.xdotool(d, 'keydown', '4'), () => P.xdotool(d, 'keyup', '4'), b],
  ]) {
    const before = (await P.state(watcher, player)).angle;
    await down();
    await P.until(`player ${player} turning on ${watcher.name}`, async () =>
      (await P.state(watcher, player)).angle !== before || { ok: false, before });
    await up();
  }
  // A shot from the desktop.
  P.xdotool(d, 'key', 'r');
  await P.until('player 3\'s bullet on a', async () => (await P.state(a, 3)).bullet === 1 ||
      { ok: false });

  // The rules box opens for all; the desktop closes it for all.
  await b.page.keyboard.press('F10');
  await P.until('the rules box on every peer', async () => {
    const seen = [await a.page.$eval('#rules', (e) => e.open),
      await b.page.$eval('#rules', (e) => e.open), deskBox(d)];
    return seen.every(Boolean) || { ok: false, seen };
  });
  assert.equal((await P.state(a, 1)).playing, false, 'the game waits under the box');
  P.xdotool(d, 'key', 'Return');
  await P.until('the rules box closed on every peer', async () => {
    const seen = [await a.page.$eval('#rules', (e) => e.open),
      await b.page.$eval('#rules', (e) => e.open), deskBox(d)];
    return seen.every((open) => !open) || { ok: false, seen };
  });
  await playing(a);

  await circleToTheEnd(a, b, d);
  // The next round from the desktop, then Esc from a page brings the menu back for all.
  P.xdotool(d, 'key', 'space');
  await playing(b);
  await a.page.keyboard.press('Escape');
  await P.waitShown(b, 'Panel2');

  // Another game in the inheriting mode: its second round starts among silver lines.
  await b.page.keyboard.press('F3');
  await a.page.keyboard.press('Digit1');
  await b.page.keyboard.press('ControlLeft');
  P.xdotool(d, 'key', '4');
  await P.until('three joined again', async () => (await P.shown(a, 'Active3')) || { ok: false });
  P.xdotool(d, 'key', 'space');
  await playing(a);
  await circleToTheEnd(a, b, d);
  await a.page.keyboard.press('Space');
  await playing(b);
  await b.page.keyboard.press('Escape');
  await P.waitShown(a, 'Panel2');
  await P.until('the desktop in the menu too', async () => {
    const shot = P.desktopShot(d);
    return shot.px(20, 20) === 0x202020 || { ok: false, pixel: shot.px(20, 20).toString(16) };
  });
  // A peer that is behind shows the menu a step or two later: the screens are compared once
  // every peer has shown the same last frame.
  await P.waitShown(b, 'Panel2');
  await P.until('the same last frame on every peer', async () => {
    const seen = [await P.frames(a), await P.frames(b), P.desktopFrames(d)].map((f) =>
      JSON.stringify(f[f.length - 1]));
    return seen.every((f) => f === seen[0]) || { ok: false, seen };
  });

  // Frame for frame the same on all three, and the same field on every screen at the end.
  const fa = await P.frames(a), fb = await P.frames(b), fd = P.desktopFrames(d);
  P.sameFrames(fa, fb, 'pages a and b', 200);
  P.sameFrames(fa, fd, 'page a and the desktop', 200);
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
    (await P.status(a)).endsWith('(2 gép)') || { ok: false, status: await P.status(a) });
  assert.equal(await P.shown(a, 'Panel2'), true);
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

test('a peer killed holding a key, a peer joining mid-round, the server killed', async () => {
  // Seed 1's round in the wall-less mode lasts about 17 s with every line straight: long enough
  // for all of this on a busy machine. The joiner's browser is started before the round, since
  // starting one there can take longer than a round.
  const server = await P.startServer(['--seed', '1']);
  const { a, b, d, code } = await room(server.url, true);
  const c = await P.openPage(`${server.url}?check#${code}`, { width: 1024, height: 600 });
  await a.page.keyboard.press('F4');
  await a.page.keyboard.press('Digit1');
  await b.page.keyboard.press('ControlLeft');
  P.xdotool(d, 'key', '4');
  await P.until('three joined', async () => (await P.shown(a, 'Active3')) || { ok: false });
  await a.page.keyboard.press('Space');
  await playing(a);
  await hold(500);

  // The desktop holds player 3's key and goes away: the key is let go for everybody at once.
  P.xdotool(d, 'keydown', '5');
  const player3 = async () => ({ ...(await P.state(a, 3)), round: (await P.state(a, 1)).playing });
  await P.until('player 3 turning', async () => {
    const s1 = await player3();
    await hold(100);
    const s2 = await player3();
    return s2.angle !== s1.angle || { ok: false, before: s1, after: s2 };
  });
  await P.stopDesktop(d, 'SIGKILL');
  await P.until('player 3 straight on again, the round running', async () => {
    const s1 = await player3();
    await hold(200);
    const s2 = await player3();
    return (s1.angle === s2.angle && s2.round) || { ok: false, before: s1, after: s2 };
  });

  // A late joiner shows what the others show at once: the whole game up to now, caught up.
  await c.page.keyboard.press('Enter');
  await playing(c);
  const check = await c.page.evaluate(() => window.tekervoCheck);
  assert.equal(check.mismatches, 0, 'the joiner\'s canvas shows its game\'s frames');
  P.sameFrames(await P.frames(a), await P.frames(b), 'pages a and b after the kill', 100);
  P.sameFrames(await P.frames(a), await P.frames(c), 'page a and the joiner', 100);

  // A desktop that joins again, then the server goes away in the middle of the round: every
  // client says so and stays usable.
  const d2 = await P.startDesktop(`${server.url}#${code}`);
  await P.until('the desktop back in the room', () =>
    /joined, 4 peers/.test(server.log) || { ok: false, log: server.log });
  await P.stop(server.proc, 'SIGKILL');
  for (const p of [a, b, c]) {
    await P.waitShown(p, 'title');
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

test('a slow network: 50 ms round trip, jitter and lost segments, the same game', async () => {
  const server = await P.startServer(['--seed', '3']);
  const proxy = await startProxy({ target: server.port, delay: 25, jitter: 10, loss: 0.01 });
  const { a, b } = await room(`http://127.0.0.1:${proxy.port}/`, false);
  await a.page.keyboard.press('Digit1');
  await b.page.keyboard.press('ControlLeft');
  await P.waitShown(a, 'Active2');
  await b.page.keyboard.press('Space');
  await playing(a);
  for (let i = 0; i < 6; i++) {
    await a.page.keyboard.down('Digit1');
    await b.page.keyboard.down('AltLeft');
    await hold(150);
    await a.page.keyboard.up('Digit1');
    await b.page.keyboard.up('AltLeft');
    await hold(150);
  }
  await a.page.keyboard.press('Digit2');
  await a.page.keyboard.press('Escape');
  await P.waitShown(b, 'Panel2');
  P.sameFrames(await P.frames(a), await P.frames(b), 'pages a and b through the slow proxy', 100);
  assert.doesNotMatch(server.log, /disagree/);
  for (const p of [a, b]) await P.closePage(p);
  await proxy.close();
  await P.stop(server.proc);
});

test('two games that differ are caught: every peer is told and the room closes', async () => {
  const server = await P.startServer(['--seed', '4']);
  const { a, b } = await room(server.url, false);
  await a.page.keyboard.press('F4');
  await a.page.keyboard.press('Digit1');
  await b.page.keyboard.press('ControlLeft');
  await P.waitShown(a, 'Active2');
  await b.page.keyboard.press('Space');
  await playing(a);
  await b.page.evaluate(() => window.tekervoDiverge());
  for (const p of [a, b])
    await P.until(`${p.name} to say the games differ`, async () => {
      const seen = await p.page.$eval('#titleStatus', (e) => e.textContent);
      return /^Eltérés/.test(seen) || { ok: false, seen };
    });
  assert.match(server.log, /disagree/);
  for (const p of [a, b]) await P.closePage(p);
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
