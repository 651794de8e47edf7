// Phones in a room: a big screen shows the field, two phones (one upright, one on its side) are
// one player's controller each, with touches as a phone's own (several fingers at once through
// the DevTools protocol). And the page at one computer on a phone.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { isDeepStrictEqual } = require('node:util');
const P = require('./peers');
const { startProxy } = require('./proxy');

const proxies = [];
test.after(async () => {
  for (const p of proxies) await p.close();
  await P.stopAll();
});

// What a phone's controller shows.
const pad = (p) => p.page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  const rows = [...document.querySelectorAll('.padRow')].map((b) => b.className.replace(
      /padButton padRow ?/, '') + ':' + b.querySelector('em').textContent);
  return { shown: !$('Pad').hidden, view: $('Pad').className, player: $('PadPlayer').textContent,
    score: $('PadScore').textContent, moving: $('PadMoving').textContent,
    line: $('PadLine').textContent, start: !$('PadStart').hidden, rows,
    vibrated: window.vibrated.length };
});

// Everything of `selector` shown lies whole inside the viewport; says what does not.
const outside = (p, selector) => p.page.evaluate((sel) => [...document.querySelectorAll(sel)]
    .filter((e) => e.getClientRects().length)
    .map((e) => [e.id || e.className, e.getBoundingClientRect()])
    .filter(([, r]) => r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 ||
        r.bottom > innerHeight + 0.5)
    .map(([id, r]) => `${id} ${Math.round(r.left)},${Math.round(r.top)} to ${
        Math.round(r.right)},${Math.round(r.bottom)} in ${innerWidth}x${innerHeight}`), selector);

const centre = async (p, id) => {
  const r = await p.page.$eval('#' + id, (e) => {
    const b = e.getBoundingClientRect();
    return [b.left + b.width / 2, b.top + b.height / 2];
  });
  return r.map(Math.round);
};

// The fingers on a phone's screen now, as [x, y] each (none: all lifted).
async function fingers(p, points) {
  const held = p.fingers || 0;
  p.fingers = points.length;
  await p.cdp.send('Input.dispatchTouchEvent', !points.length ?
    { type: 'touchEnd', touchPoints: [] } :
    { type: points.length > held ? 'touchStart' : 'touchMove',
      touchPoints: points.map(([x, y], id) => ({ x, y, id })) });
}

async function openPhone(url, width, height, name) {
  const p = await P.openPage(url, { width, height, touch: true });
  p.name = name;
  return p;
}

test('a big screen and two phones as controllers play one game', { timeout: 300000 }, async () => {
  const server = await P.startServer(['--seed', '5', '--clock', 'manual']);
  const a = await P.openPage(server.url + '?check');
  a.name = 'the big screen';
  const code = await P.makeRoom(a);
  const upright = await openPhone(`${server.url}?check#${code}`, 390, 844, 'the upright phone');
  // The phone on its side reaches the room through a proxy of its own, so that its connection
  // alone can be cut.
  const proxy = await startProxy({ target: server.port });
  proxies.push(proxy);
  const side = await openPhone(`http://127.0.0.1:${proxy.port}/?check#${code}`, 844, 390,
      'the phone on its side');

  // Offered as a controller (the default) or the field, in Hungarian.
  for (const p of [upright, side]) {
    const title = await p.page.evaluate(() => [document.getElementById('titleHint').textContent,
      !document.getElementById('asWhat').hidden,
      document.getElementById('asController').textContent]);
    assert.deepEqual(title, [`Szoba: ${code} – mi legyen ez a telefon?`, true,
      'Irányító ezen a telefonon'], `${p.name}'s title`);
  }
  // One after the other, so that they are the room's peers 2 and 3.
  await upright.page.tap('#asController');
  await P.until('2 peers in the room', async () =>
    (await P.status(a)).endsWith('(2 eszköz)') || { ok: false, status: await P.status(a) });
  await side.page.tap('#titleHint');  // anywhere else: the default
  const r = P.clocked(server, [a, upright, side]);
  await P.until('3 peers in the room', async () =>
    (await P.status(a)).endsWith('(3 eszköz)') || { ok: false, status: await P.status(a) });
  for (const p of [upright, side])
    await P.until(`${p.name}'s controller in the menu`, async () => {
      const seen = await pad(p);
      return (seen.shown && seen.view.includes('menu') &&
          seen.line === 'Koppintson egy szabad sorra!') || { ok: false, seen };
    });
  assert.equal(await P.shown(upright, 'Form1'), false, 'the upright phone shows no field');

  // Rows 1 and 3 from the phones, the continuous mode (three points to shoot with) from the
  // big screen.
  await r.input({ 1: 2, 2: 1, 3: 1 }, async () => {
    await upright.page.tap('#PadRow1');
    await side.page.tap('#PadRow3');
    await a.page.keyboard.press('F2');
  });
  await P.until('players 1 and 3 joined, seen on the big screen', async () => {
    const seen = await a.page.evaluate(() => [1, 2, 3].map((i) =>
        !document.getElementById('Active' + i).hidden));
    return (seen.join() === 'true,false,true') || { ok: false, seen };
  });
  await P.until('each phone showing its own row and the other\'s taken', async () => {
    const seen = [(await pad(upright)).rows, (await pad(side)).rows];
    const ok = seen[0][0] === 'own:te vagy' && seen[0][2] === 'taken:foglalt' &&
        seen[0][1] === ':szabad' && seen[1][0] === 'taken:foglalt' && seen[1][2] === 'own:te vagy';
    return ok || { ok: false, seen };
  });
  for (const p of [upright, side])
    assert.deepEqual(await outside(p, '#Pad .padButton, #PadBar'), [], `${p.name}'s menu fits`);

  // Start from a phone.
  await r.input({ 3: 2 }, () => side.page.tap('#PadStart'));
  await r.until('the round on the big screen', async () =>
    (await P.state(a, 1)).playing || { ok: false });
  await P.until('the upright phone showing its player in play', async () => {
    const seen = await pad(upright);
    return (seen.view.includes('play') && seen.player === '1. játékos' &&
        seen.score === '3 pont' && seen.moving === 'mozog' && !seen.start) || { ok: false, seen };
  });
  for (const p of [upright, side])
    assert.deepEqual(await outside(p, '#Pad .padButton, #PadBar, .steer'), [],
        `${p.name}'s controls in play fit`);

  // Two fingers on the upright phone: the left half held and fire.
  const before1 = (await P.state(a, 1)).angle;
  const fire = await centre(upright, 'PadFire');
  await r.input({ 2: 2 }, async () => {
    await fingers(upright, [[60, 420]]);
    await fingers(upright, [[60, 420], fire]);
  });
  await r.until('player 1\'s bullet on the big screen', async () =>
    (await P.state(a, 1)).bullet === 1 || { ok: false }, { maxMs: 480, chunk: 24 });
  await r.run(240);
  assert.notEqual((await P.state(a, 1)).angle, before1, 'player 1 turning on the big screen');
  await r.input({ 2: 2 }, () => fingers(upright, []));
  // The right half on the other phone turns player 3 the other way.
  const before3 = (await P.state(a, 3)).angle;
  await r.input({ 3: 1 }, () => fingers(side, [[700, 200]]));
  await r.run(240);
  const after3 = (await P.state(a, 3)).angle;
  assert.notEqual(after3, before3, 'player 3 turning on the big screen');
  await r.input({ 3: 1 }, () => fingers(side, []));

  // Player 1 circles until the round ends: only the crashed player's phone vibrates.
  await r.input({ 2: 1 }, () => fingers(upright, [[60, 420]]));
  await r.until('the round to end', async () => (await P.shown(a, 'NewRaceLabel')) || { ok: false },
      { maxMs: 60000, chunk: 240 });
  await r.input({ 2: 1 }, () => fingers(upright, []));
  await r.settle();
  await P.until('one phone to say its player crashed and vibrate, the other neither', async () => {
    const seen = [await pad(upright), await pad(side)];
    const crashed = seen.filter((s) => s.moving === 'kiesett');
    const ok = crashed.length === 1 && seen.every((s) =>
      s.vibrated === (s.moving === 'kiesett' ? 1 : 0) && s.start);
    return ok || { ok: false, seen };
  });

  // Every peer played the same game, frame for frame; only the big screen drew it.
  await r.settle();
  const frames = await Promise.all([a, upright, side].map(P.frames));
  for (const [i, p] of [[1, upright], [2, side]]) {
    assert.equal(frames[i].length, frames[0].length, `${p.name}: as many frames as the big screen`);
    P.sameFrames(frames[0], frames[i], `the big screen and ${p.name}`);
  }
  assert.equal(await a.page.evaluate(() => window.tekervoCheck.mismatches), 0);

  // Another round; the phone on its side holds right, then loses its connection: the room lets
  // go of what it held and player 3 goes straight on.
  await r.input({ 3: 2 }, () => side.page.tap('#PadStart'));
  await r.until('the next round', async () => (await P.state(a, 3)).playing || { ok: false });
  const start3 = (await P.state(a, 3)).angle;
  await r.input({ 3: 1 }, () => fingers(side, [[700, 200]]));
  await r.run(240);
  assert.notEqual((await P.state(a, 3)).angle, start3, 'player 3 turning before the cut');
  // The server logs the phone's Leave before the clock moves on: it acts at a known time.
  await r.input({ 3: 1 }, () => proxy.close());
  r.peers.splice(r.peers.indexOf(side), 1);
  await r.run(48);
  const cut = await P.state(a, 3);
  await r.run(240);
  const later = await P.state(a, 3);
  assert.ok(cut.inRound && later.inRound, `player 3 still in the round: ${JSON.stringify(later)}`);
  assert.equal(later.angle, cut.angle, 'player 3 no longer turning once its phone is gone');

  for (const p of [a, upright]) assert.deepEqual(p.errors, [], `${p.name}: no script errors`);
  await P.stop(server.proc);
});

// The rectangles of elements by id (null for one not shown), and the viewport.
const boxes = (p, ids) => p.page.evaluate((list) => ({ view: [innerWidth, innerHeight],
  ...Object.fromEntries(list.map((id) => {
    const e = document.getElementById(id);
    return [id, e.getClientRects().length ? e.getBoundingClientRect().toJSON() : null];
  })) }), ids);
const inside = (r, [w, h]) => r && r.left >= -0.5 && r.top >= -0.5 && r.right <= w + 0.5 &&
    r.bottom <= h + 0.5;

// A screen showing the field: the field and the score column whole in the viewport, side by
// side, the score column along the right edge, the field as large as the room leaves it.
async function fieldLaidOut(p, what) {
  return P.until(`${what}: the field and the scores laid out in the viewport`, async () => {
    const seen = await boxes(p, ['PaintBox2', 'Panel1']);
    const [w, h] = seen.view, f = seen.PaintBox2, s = seen.Panel1;
    const ok = inside(f, seen.view) && inside(s, seen.view) && f.right <= s.left + 0.5 &&
        Math.abs(s.right - w) < 1 && Math.abs(s.height - h) < 1 &&
        (f.height > h - 2 || f.width > s.left - 2);
    return ok || { ok: false, seen };
  });
}

test('a big screen read from the sofa; every screen lays itself out again as it turns or resizes',
    { timeout: 200000 }, async () => {
  const server = await P.startServer(['--seed', '3', '--clock', 'manual']);
  const a = await P.openPage(server.url + '?check', { width: 1920, height: 1080 });
  a.name = 'the big screen';
  const code = await P.makeRoom(a);
  const menu = async () => (await boxes(a, ['Panel2'])).Panel2.width;
  assert.equal(await menu(), 457, 'the menu as designed while the big screen is alone');

  // A phone showing the field, then one as a controller, on the narrowest common screen.
  const field = await openPhone(`${server.url}?check#${code}`, 390, 844, 'the phone as a field');
  await field.page.tap('#asField');
  const phone = await openPhone(`${server.url}?check#${code}`, 360, 740, 'the phone');
  await P.until('2 peers in the room', async () =>
    (await P.status(a)).endsWith('(2 eszköz)') || { ok: false, status: await P.status(a) });
  await phone.page.tap('#asController');
  const r = P.clocked(server, [a, field, phone]);
  await P.until('3 peers in the room', async () =>
    (await P.status(a)).endsWith('(3 eszköz)') || { ok: false, status: await P.status(a) });

  // With others in the room, the big screen's menu, link, line and scores twice as large.
  const large = ['Panel2', 'Invite', 'InviteLoopback', 'Panel1', 'NewRaceLabel'];
  const twice = await P.until('the big screen\'s menu twice as large', async () => {
    const seen = await boxes(a, large);
    return (seen.Panel2.width === 914 && seen.Panel2.height === 642) ? seen : { ok: false, seen };
  });
  for (const id of large) assert.ok(inside(twice[id], twice.view), `${id}: ${JSON.stringify(twice[id])}`);
  assert.equal(twice.Panel1.width, 240, 'the score column twice as wide');
  assert.ok(twice.Invite.top >= twice.Panel2.bottom && twice.InviteLoopback.left >=
      twice.Panel2.right, 'the link under the menu, the line beside it');
  await fieldLaidOut(a, 'the big screen');

  // The controller's row numbers on their colours, black or white, whichever reads.
  await P.until('the rows in their colours', async () =>
    (await phone.page.$$eval('.padRow b', (bs) => bs.length === 7 &&
      getComputedStyle(bs[6]).backgroundColor === 'rgb(0, 255, 255)')) || { ok: false });
  const contrast = await phone.page.$$eval('.padRow b', (bs) => bs.map((b) => {
    const lum = (css) => {
      const [r, g, bl] = css.match(/\d+/g).slice(0, 3).map((v) => {
        const c = Number(v) / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
    };
    const [x, y] = [lum(getComputedStyle(b).color), lum(getComputedStyle(b).backgroundColor)];
    return Math.round((Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05) * 10) / 10;
  }));
  assert.ok(contrast.every((c) => c >= 4.5), `every row's number readable: contrasts ${contrast}`);

  // In play, the phone's status line stays one line, even as wide as it gets.
  await r.input({ 1: 2, 3: 1 }, async () => {
    await phone.page.tap('#PadRow7');
    await a.page.keyboard.press('Digit1');
  });
  await P.waitShown(a, 'Active7');
  await r.input({ 3: 2 }, () => phone.page.tap('#PadStart'));
  await r.until('the round on the big screen', async () =>
    (await P.state(a, 7)).playing || { ok: false });
  await P.until('the phone showing its player moving', async () =>
    (await phone.page.$eval('#PadMoving', (e) => e.textContent)) === 'mozog' || { ok: false });
  const bar = await phone.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    $('PadScore').textContent = '10 pont';
    $('PadMoving').textContent = 'kiesett';
    return [...$('PadBar').children].filter((e) => !e.hidden).map((e) => {
      const box = e.getBoundingClientRect(), range = document.createRange();
      range.selectNodeContents(e);
      const lines = new Set([...range.getClientRects()].map((l) => Math.round(l.top))).size;
      return { id: e.id, text: e.textContent, lines, right: box.right,
        within: box.right <= innerWidth && box.left >= 0 };
    });
  });
  assert.ok(bar.every((e) => e.lines <= 1 && e.within), `one line at 360 px: ${JSON.stringify(bar)}`);

  // The phone showing the field turned on its side, then upright again; the big screen's
  // window made smaller: each lays itself out again (the big screen as designed once more).
  for (const [width, height] of [[844, 390], [390, 844]]) {
    await field.page.setViewport({ width, height, isMobile: true, hasTouch: true,
      deviceScaleFactor: 2 });
    await fieldLaidOut(field, `the phone as a field at ${width}x${height}`);
  }
  await a.page.setViewport({ width: 1000, height: 700 });
  await fieldLaidOut(a, 'the big screen at 1000x700');
  const column = async () => (await boxes(a, ['Panel1'])).Panel1.width;
  await P.until('the big screen\'s scores as designed again', async () =>
    (await column()) === 120 || { ok: false, seen: await column() });

  for (const p of [a, field, phone]) assert.deepEqual(p.errors, [], `${p.name}: no script errors`);
  for (const p of [a, field, phone]) await P.closePage(p);
  await P.stop(server.proc);
});

// A turn as seen between two angles in degrees: positive one way, negative the other.
const turned = (from, to) => ((to - from + 540) % 360) - 180;

test('a phone plays the mouse row: its buttons are the row\'s three controls', { timeout: 200000 },
    async () => {
  const server = await P.startServer(['--seed', '7', '--clock', 'manual']);
  const a = await P.openPage(server.url + '?check');
  a.name = 'the big screen';
  const code = await P.makeRoom(a);
  const phone = await openPhone(`${server.url}?check#${code}`, 390, 844, 'the phone');
  await phone.page.tap('#asController');
  const r = P.clocked(server, [a, phone]);
  await P.until('2 peers in the room', async () =>
    (await P.status(a)).endsWith('(2 eszköz)') || { ok: false, status: await P.status(a) });
  await P.until('the phone\'s controller in the menu', async () =>
    (await pad(phone)).rows.length === 7 || { ok: false, seen: await pad(phone) });

  // The mouse row from the phone (its left button, as the row's first key); row 1 and the
  // continuous mode (points to shoot with) from the big screen's keyboard.
  await r.input({ 1: 4, 2: 1 }, async () => {
    await phone.page.tap('#PadRow7');
    await a.page.keyboard.press('Digit1');
    await a.page.keyboard.press('F2');
  });
  await P.until('players 1 and 7 joined, the phone showing the mouse row as its own', async () => {
    const seen = { active: await a.page.evaluate(() => [1, 7].map((i) =>
      !document.getElementById('Active' + i).hidden)), rows: (await pad(phone)).rows };
    return (seen.active.join() === 'true,true' && seen.rows[6] === 'own:te vagy' &&
        seen.rows[0] === 'taken:foglalt') || { ok: false, seen };
  });

  await r.input({ 2: 2 }, () => phone.page.tap('#PadStart'));
  await r.until('the round on the big screen', async () =>
    (await P.state(a, 7)).playing || { ok: false });
  await P.until('the phone showing player 7 in play', async () => {
    const seen = await pad(phone);
    return (seen.view.includes('play') && seen.player === '7. játékos' &&
        seen.moving === 'mozog') || { ok: false, seen };
  });

  // Fire is the middle button; the halves are the left and the right button, turning each its
  // own way.
  await r.input({ 2: 1 }, async () => fingers(phone, [await centre(phone, 'PadFire')]));
  await r.until('player 7\'s bullet on the big screen', async () =>
    (await P.state(a, 7)).bullet === 1 || { ok: false }, { maxMs: 480, chunk: 24 });
  await r.input({ 2: 1 }, () => fingers(phone, []));
  const turns = [];
  for (const x of [40, 350]) {
    const before = (await P.state(a, 7)).angle;
    await r.input({ 2: 1 }, () => fingers(phone, [[x, 420]]));
    await r.run(240);
    turns.push(turned(before, (await P.state(a, 7)).angle));
    await r.input({ 2: 1 }, () => fingers(phone, []));
  }
  assert.ok(turns[0] !== 0 && turns[1] !== 0 && Math.sign(turns[0]) !== Math.sign(turns[1]),
      `player 7 turning one way, then the other, on the big screen: saw ${turns}`);

  // Back to the menu from the phone, once confirmed: every row is left, the phone's too, with no
  // tap; once the menu has stood a while, a tap takes the row and a second lets it go.
  await phone.page.tap('#PadBack');
  await P.waitShown(phone, 'PadConfirm');
  await r.input({ 2: 1 }, () => phone.page.tap('#PadYes'));
  await r.until('the menu on the big screen', async () => (await P.shown(a, 'Panel2')) ||
      { ok: false });
  const row7 = async () => ({ active: await P.shown(a, 'Active7'), row: (await pad(phone)).rows[6] });
  await P.until('player 7 gone, the phone\'s row free again', async () => {
    const seen = await row7();
    return (!seen.active && seen.row === ':szabad') || { ok: false, seen };
  });
  await r.run(600);
  for (const want of [{ active: true, row: 'own:te vagy' }, { active: false, row: ':szabad' }]) {
    await r.input({ 2: 1 }, () => phone.page.tap('#PadRow7'));
    await P.until(`player 7 ${want.active ? 'back' : 'gone again'}`, async () => {
      const seen = await row7();
      return isDeepStrictEqual(seen, want) || { ok: false, seen };
    });
  }

  // The phone played the same game as the big screen, frame for frame.
  await r.settle();
  const [big, own] = [await P.frames(a), await P.frames(phone)];
  assert.equal(own.length, big.length, 'the phone: as many frames as the big screen');
  P.sameFrames(big, own, 'the big screen and the phone');
  assert.equal(await a.page.evaluate(() => window.tekervoCheck.mismatches), 0);
  for (const p of [a, phone]) assert.deepEqual(p.errors, [], `${p.name}: no script errors`);
  for (const p of [a, phone]) await P.closePage(p);
  await P.stop(server.proc);
});

test('the page at one computer on a phone fits and says how the game is played',
    { timeout: 120000 }, async () => {
  const server = await P.startServer();
  const p = await openPhone(server.url, 390, 844, 'a phone');
  const title = await p.page.evaluate(() => ({
    coarse: matchMedia('(pointer: coarse)').matches,
    hint: document.getElementById('titleHint').textContent,
    room: !document.getElementById('makeRoom').hidden,
    scan: document.getElementById('titleScan').hidden ? '' :
      document.getElementById('titleScan').textContent,
  }));
  assert.deepEqual(title, { coarse: true, hint: 'Ez a játék billentyűkkel vagy ' +
    'játékvezérlőkkel játszható, telefonokról pedig egy szobán át.', room: true,
  scan: 'Szobához olvasd be telefonnal a nagy képernyőn látható kódot.' });
  assert.deepEqual(await outside(p, '#title *'), [], 'the title fits');
  await p.page.tap('#titleLogo');
  await P.waitShown(p, 'Panel2');
  assert.deepEqual(await outside(p, '#Form1, #Form1 *'), [], 'the whole form in the viewport');
  assert.deepEqual(p.errors, []);
  await P.stop(server.proc);
});

test('a phone whose room code leads nowhere is sent to the big screen\'s code, or plays here',
    { timeout: 120000 }, async () => {
  const server = await P.startServer();
  const p = await openPhone(`${server.url}?check#ABCDEF`, 390, 844, 'a phone');
  await p.page.tap('#asController');
  await P.until('the title saying the room is not there', async () => {
    const seen = await p.page.evaluate(() => ['titleStatus', 'asWhat', 'titleScan', 'makeRoom',
      'playHere'].map((id) => !document.getElementById(id).hidden &&
        document.getElementById(id).textContent.trim()));
    return (seen.join('|') === 'Nincs ilyen szoba.|false|Szobához olvasd be telefonnal a nagy ' +
        'képernyőn látható kódot.|Szoba barátokkal|Játék ezen a gépen') || { ok: false, seen };
  });
  assert.deepEqual(await outside(p, '#title *'), [], 'the title fits');
  await p.page.tap('#playHere');
  await P.waitShown(p, 'Panel2');
  assert.equal(await P.shown(p, 'Pad'), false, 'the game at one computer, no controller');
  assert.deepEqual(p.errors, []);
  await P.stop(server.proc);
});

// A big screen (peer 1) and two phones as controllers (peers 2 and 3), all in the room's menu.
async function bigScreenAndPhones(server) {
  const a = await P.openPage(server.url + '?check', { width: 1920, height: 1080 });
  a.name = 'the big screen';
  const code = await P.makeRoom(a);
  const phones = [];
  for (const [w, h, name] of [[390, 844, 'the first phone'], [412, 915, 'the second phone']]) {
    const p = await openPhone(`${server.url}?check#${code}`, w, h, name);
    await p.page.tap('#asController');
    await P.until(`${name} in the room`, async () =>
      (await P.status(a)).endsWith(`(${phones.length + 2} eszköz)`) ||
        { ok: false, status: await P.status(a) });
    phones.push(p);
  }
  for (const p of phones)
    await P.until(`${p.name}'s controller in the menu`, async () =>
      (await pad(p)).rows.length === 7 || { ok: false, seen: await pad(p) });
  return { a, phones, r: P.clocked(server, [a, ...phones]) };
}

// How many events the server logged of each peer.
const logged = async (server) => (await P.clock(server)).byPeer;

// The rows as a screen shows them: a phone its buttons' words ("te vagy" is taken, as others see
// it), the big screen its labels; and the owners by the log each screen was told.
const rowsOf = async (p) => p.page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  const label = (i) => $('Active' + i);
  const rows = document.querySelector('.padRow') ?
    [...document.querySelectorAll('.padRow em')].map((e) => e.textContent === 'te vagy' ?
      'foglalt' : e.textContent) :
    [1, 2, 3, 4, 5, 6, 7].map((i) => label(i).hidden ? 'szabad' :
      label(i).textContent.startsWith('Gép') ? 'gép' : 'foglalt');
  const told = window.tekervoOwners || {};
  return { rows, owners: told.owners, self: told.self };
});

// Every screen shows the same rows and owners; returns them, or says what each showed.
async function sameRows(screens, what, check = () => true) {
  return P.until(what, async () => {
    const seen = await Promise.all(screens.map(rowsOf));
    const one = (s) => JSON.stringify([s.rows, s.owners]);
    const ok = seen.every((s) => s.owners && one(s) === one(seen[0])) && check(seen);
    return ok ? seen : { ok: false, seen: seen.map((s) => ({ ...s, rows: s.rows.join() })) };
  });
}

test('rows have owners in the room\'s log: one phone wins a row tapped by two at once',
    { timeout: 200000 }, async () => {
  const server = await P.startServer(['--seed', '3', '--clock', 'manual']);
  const { a, phones: [p, q], r } = await bigScreenAndPhones(server);
  const screens = [a, p, q];
  // Both taps logged before the room's clock moves: the same room millisecond.
  await r.input({ 2: 1, 3: 1 }, async () => {
    await p.page.tap('#PadRow1');
    await q.page.tap('#PadRow1');
  });
  const [, ps, qs] = await sameRows(screens, 'row 1 owned by one phone on every screen',
      ([s]) => s.rows[0] === 'foglalt' && s.owners[0] !== 0);
  const [winner, loser] = ps.self === ps.owners[0] ? [p, q] : [q, p];
  assert.ok([ps.self, qs.self].includes(ps.owners[0]), `row 1's owner ${ps.owners[0]} is a phone: ${
    ps.self} or ${qs.self}`);
  await P.until('the winner holding row 1, the other told it is taken', async () => {
    const seen = [await pad(winner), await pad(loser)];
    const ok = seen[0].rows[0] === 'own:te vagy' && seen[0].player === '1. játékos' &&
        seen[1].rows[0] === 'taken:foglalt' && seen[1].player === 'Nincs játékos' &&
        seen[1].line === 'Ezt a sort már más választotta – válassz egy másikat!';
    return ok || { ok: false, seen };
  });

  // The other phone chooses row 3: the first keeps row 1.
  await r.input({ [loser === p ? 2 : 3]: 1 }, () => loser.page.tap('#PadRow3'));
  await sameRows(screens, 'rows 1 and 3 owned, one by each phone', ([s]) =>
    s.owners[0] === (winner === p ? ps : qs).self && s.owners[2] === (loser === p ? ps : qs).self);
  await P.until('each phone holding its own row', async () => {
    const seen = [await pad(winner), await pad(loser)];
    const ok = seen[0].rows[0] === 'own:te vagy' && seen[1].rows[2] === 'own:te vagy' &&
        seen[1].rows[0] === 'taken:foglalt' && seen[1].line === '';
    return ok || { ok: false, seen };
  });

  // The big screen gives row 3 to the computer (its fire key): it is no longer the phone's.
  await r.input({ 1: 2 }, () => a.page.keyboard.press('KeyR'));
  await sameRows(screens, 'row 3 the computer\'s, nobody\'s own', ([s]) =>
    s.rows[2] === 'gép' && s.owners[2] === 0);
  await P.until('the phone without its row', async () => {
    const seen = await pad(loser);
    return (seen.rows[2] === 'taken:gép' && seen.player === 'Nincs játékos') || { ok: false, seen };
  });
  for (const s of screens) assert.deepEqual(s.errors, [], `${s.name}: no script errors`);
  await P.stop(server.proc);
});

test('only a phone that plays a row ends the game, and only once it confirms',
    { timeout: 200000 }, async () => {
  const server = await P.startServer(['--seed', '3', '--clock', 'manual']);
  const { a, phones: [holder, bystander], r } = await bigScreenAndPhones(server);
  // Row 1 from the first phone, row 2 and the wall-less mode (no line crashes soon) from the
  // big screen; the second phone plays no row.
  await r.input({ 1: 4, 2: 1 }, async () => {
    await holder.page.tap('#PadRow1');
    await a.page.keyboard.press('F4');
    await a.page.keyboard.press('ControlLeft');
  });
  await P.waitShown(a, 'Active1');
  await P.waitShown(a, 'Active2');
  await r.input({ 1: 2 }, () => a.page.keyboard.press('Space'));
  await r.playing(a);
  const back = (p) => p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return { back: $('PadBack').getClientRects().length > 0,
      confirm: $('PadConfirm').getClientRects().length > 0 };
  });
  for (const p of [holder, bystander])
    await P.until(`${p.name} in play`, async () =>
      (await pad(p)).view.includes('play') || { ok: false, seen: await pad(p) });

  // The phone without a row has no "Vissza"; a tap where it would be sends nothing.
  assert.deepEqual(await back(bystander), { back: false, confirm: false },
      'the second phone offers no way to end the game');
  const [bx, by] = await centre(holder, 'PadBack');
  const before = await logged(server);
  await bystander.page.touchscreen.tap(bx, by);
  await r.run(240);
  assert.equal((await logged(server))[3] || 0, before[3] || 0, 'the second phone sent nothing');
  assert.equal((await P.state(a, 1)).playing, true, 'the game goes on');

  // The phone with a row asks first; "Mégse" keeps the game going and sends nothing.
  assert.deepEqual(await back(holder), { back: true, confirm: false }, 'the first phone\'s back');
  await holder.page.tap('#PadBack');
  await P.until('the first phone to ask', async () => (await back(holder)).confirm ||
    { ok: false, seen: await back(holder) });
  const asked = await holder.page.$$eval('#PadConfirm p, #PadConfirm .padButton',
      (es) => es.map((e) => e.textContent));
  assert.deepEqual(asked, ['Biztosan vége a játéknak?', 'Igen', 'Mégse']);
  assert.deepEqual(await outside(holder, '#PadConfirm .padButton'), [], 'the buttons fit');
  const sizes = await boxes(holder, ['PadYes', 'PadNo']);
  for (const id of ['PadYes', 'PadNo'])
    assert.ok(sizes[id].width >= 100 && sizes[id].height >= 60,
        `${id} big enough to tap: ${JSON.stringify(sizes[id])}`);
  await holder.page.tap('#PadNo');
  await P.until('the question gone', async () => !(await back(holder)).confirm ||
    { ok: false, seen: await back(holder) });
  await r.run(240);
  assert.equal((await logged(server))[2], before[2], 'the first phone sent nothing');
  assert.equal((await P.state(a, 1)).playing, true, 'the game goes on after "Mégse"');

  // "Igen" is Esc: back in the menu everywhere, which is no game's end.
  await holder.page.tap('#PadBack');
  await P.until('the first phone to ask again', async () => (await back(holder)).confirm ||
    { ok: false, seen: await back(holder) });
  await r.input({ 2: 1 }, () => holder.page.tap('#PadYes'));
  await r.until('the menu on the big screen', async () => (await P.shown(a, 'Panel2')) ||
    { ok: false });
  await r.settle();
  for (const p of [holder, bystander])
    await P.until(`${p.name} in the menu`, async () =>
      (await pad(p)).view.includes('menu') || { ok: false, seen: await pad(p) });
  for (const p of [a, holder]) assert.equal(await P.gameEnd(p), null, `${p.name}: no game's end`);
  for (const p of [a, holder, bystander]) assert.deepEqual(p.errors, [], `${p.name}: no errors`);
  await P.stop(server.proc);
});

test('a game\'s end: the final scores in order and the winner on the big screen and the phones',
    { timeout: 300000 }, async () => {
  const server = await P.startServer(['--seed', '11', '--clock', 'manual']);
  const { a, phones, r } = await bigScreenAndPhones(server);
  // Rows 2 and 3 to the computer, 1 and 4 to the phones, which steer nothing: rounds of
  // computers alone are soon over.
  await r.input({ 1: 4, 2: 1, 3: 1 }, async () => {
    await a.page.keyboard.press('KeyX');
    await a.page.keyboard.press('KeyR');
    await phones[0].page.tap('#PadRow1');
    await phones[1].page.tap('#PadRow4');
  });
  await sameRows([a, ...phones], 'rows 1 and 4 the phones\' own', ([s]) =>
    s.owners[0] !== 0 && s.owners[3] !== 0);
  await P.waitShown(a, 'Active2');
  await P.waitShown(a, 'Active3');
  await r.input({ 1: 2 }, () => a.page.keyboard.press('Space'));
  await r.playing(a);
  // Round after round until the best reaches 25; what the big screen shows is read at once.
  let ended = null;
  for (let round = 0; !ended; round++) {
    assert.ok(round < 40, 'the game ended within 40 rounds');
    const seen = await r.until('the round or the game to end', async () =>
      (await P.gameEnd(a)) || (await P.shown(a, 'NewRaceLabel')) || { ok: false },
    { maxMs: 60000, chunk: 240 });
    if (seen !== true) ended = seen;
    else {
      await r.input({ 1: 2 }, () => a.page.keyboard.press('Space'));
      await r.until('the next round', async () => !(await P.shown(a, 'NewRaceLabel')) ||
        { ok: false });
    }
  }
  const scores = await Promise.all([1, 2, 3, 4].map(async (i) =>
    [i, (await P.state(a, i)).score]));
  scores.sort(([i, s], [j, t]) => t - s || i - j);
  assert.ok(scores[0][1] >= 25 && scores[0][1] > scores[1][1],
      `one player at 25 or more: ${JSON.stringify(scores)}`);
  assert.deepEqual(ended, { title: 'Vége a játéknak', winner: `Győztes: ${scores[0][0]}. játékos`,
    scores: scores.map(([i, s]) => `${i}. játékos ${s} pont`) }, 'the big screen');
  await r.settle();
  for (const p of phones)
    await P.until(`${p.name} to show the game's end`, async () => {
      const seen = await P.gameEnd(p);
      return isDeepStrictEqual(seen, ended) || { ok: false, seen };
    });
  for (const p of [a, phones[0]])
    assert.deepEqual(await outside(p, '#GameEnd li, #GameEnd h1'), [], `${p.name}: it fits`);

  // Space on the big screen and a tap on a phone close it there, and reach nobody's row.
  const before = await logged(server);
  await a.page.keyboard.press('Space');
  await phones[0].page.tap('#GameEndWinner');
  for (const p of [a, phones[0]])
    await P.until(`${p.name} to close it`, async () => (await P.gameEnd(p)) === null ||
      { ok: false });
  assert.deepEqual(await logged(server), before, 'nothing of the closing sent to the room');
  assert.equal(await P.shown(a, 'Panel2'), true, 'the big screen in the menu');
  assert.ok((await pad(phones[0])).view.includes('menu'), 'the phone in the menu');

  // Every row left at the game's end, on every screen alike; a tap sent as the game ended
  // (still within the menu's first moments, the room's clock stopped) changes nothing.
  await sameRows([a, ...phones], 'every row free and nobody\'s after the game\'s end', ([s]) =>
    s.rows.every((w) => w === 'szabad') && s.owners.every((o) => o === 0));
  await r.input({ 2: 1 }, () => phones[0].page.tap('#PadRow1'));
  await r.run(600);
  await sameRows([a, ...phones], 'the tap in flight changing nothing', ([s]) =>
    s.rows[0] === 'szabad' && s.owners[0] === 0);
  await P.until('the phone showing row 1 free', async () =>
    (await pad(phones[0])).rows[0] === ':szabad' || { ok: false, seen: await pad(phones[0]) });
  for (const p of [a, ...phones]) assert.deepEqual(p.errors, [], `${p.name}: no errors`);
  await P.stop(server.proc);
});
