// A phone keeps its place in the room: closed and opened again from the room's link in the same
// browser, or frozen as a phone freezes a hidden page, it comes back as the same peer; and
// when it cannot, it says why: the room closed while it was away, or the server stopped.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const P = require('./peers');
const { startProxy } = require('./proxy');

const proxies = [];
test.after(async () => {
  for (const p of proxies) await p.close();
  await P.stopAll();
});

// What the phone says: its controller's line, or the title screen's once its room is over.
const said = (p) => p.page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return { pad: !$('Pad').hidden, line: $('PadLine').textContent,
    session: $('Status').hidden ? '' : $('Status').textContent,
    title: !$('title').hidden, status: $('titleStatus').textContent,
    hint: $('titleHint').textContent };
});

// A phone's page in `chrome`'s browser (a new one when none), touch and all, at `url`.
async function phonePage(url, chrome) {
  if (!chrome) {
    const p = await P.openPage(url, { width: 390, height: 844, touch: true });
    p.name = 'the phone';
    return p;
  }
  const page = await chrome.browser.newPage();
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true,
    deviceScaleFactor: 2 });
  const cdp = await page.createCDPSession();
  await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
  await page.goto(url);
  await page.waitForSelector('html[data-ready="1"]', { timeout: 20000 });
  return { page, chrome, cdp, name: 'the phone opened again' };
}

// A big screen (peer 1) on row 2 and a phone (peer 2) on row 1, through `proxy` when given, in a
// round (`round`) or in the menu.
async function roomInPlay(server, proxy, round = true) {
  const a = await P.openPage(server.url + '?check');
  a.name = 'the big screen';
  const code = await P.makeRoom(a);
  const base = proxy ? `http://127.0.0.1:${proxy.port}/` : server.url;
  const url = `${base}?check#${code}`;
  const phone = await phonePage(url);
  await phone.page.tap('#asController');
  await P.until('2 peers in the room', async () =>
    (await P.status(a)).endsWith('(2 eszköz)') || { ok: false, status: await P.status(a) });
  const r = P.clocked(server, [a, phone]);
  // Two players, so that a round can begin: row 2 on the big screen's keyboard.
  // A tap on a row is one claim in the log; the big screen's key is pressed and let go.
  await r.input({ 1: 2, 2: 1 }, async () => {
    await phone.page.tap('#PadRow1');
    await a.page.keyboard.press('ControlLeft');
  });
  await P.waitShown(a, 'Active1');
  await P.waitShown(a, 'Active2');
  if (!round) return { a, phone, code, url, r };
  await r.input({ 2: 2 }, () => phone.page.tap('#PadStart'));
  await r.until('the round on the big screen', async () =>
    (await P.state(a, 1)).playing || { ok: false });
  return { a, phone, code, url, r };
}

// The phone's row-1 key, held for a while, turns player 1 on the big screen, logged as peer 2's.
async function steers(r, a, phone) {
  const before = (await P.state(a, 1)).angle;
  await r.input({ 2: 1 }, () => phone.page.keyboard.down('Digit1'));
  await r.run(240);
  await r.input({ 2: 1 }, () => phone.page.keyboard.up('Digit1'));
  const after = (await P.state(a, 1)).angle;
  assert.notEqual(after, before, 'player 1 turning by the phone\'s key');
}

// A thumb on the left half of the phone's screen turns player 1, as the row's owner only may.
async function touchSteers(r, a, phone) {
  const before = (await P.state(a, 1)).angle;
  const touch = (type, points) => phone.cdp.send('Input.dispatchTouchEvent', { type,
    touchPoints: points });
  await r.input({ 2: 1 }, () => touch('touchStart', [{ x: 20, y: 300, id: 1 }]));
  await r.run(240);
  await r.input({ 2: 1 }, () => touch('touchEnd', []));
  const after = (await P.state(a, 1)).angle;
  assert.notEqual(after, before, 'player 1 turning by the phone\'s thumb');
}

// The phone plays again: welcomed, caught up with the room as it goes on, the session's line
// clear.
const playing = async (server, a, phone) => {
  await P.clocked(server, [a, phone]).until(
    `${phone.name} back in the room`, async () => {
      const seen = await said(phone);
      return (seen.pad && seen.session === '') || { ok: false, seen };
    }, { maxMs: 2400, chunk: 24 });
  // Its row is the room's record of its peer: back as itself, the row is its own again.
  await P.until(`${phone.name} holding row 1 again`, async () => {
    const row = await phone.page.$eval('#PadRow1', (b) => [b.className,
      b.querySelector('em').textContent, document.getElementById('PadPlayer').textContent]);
    return (row[0].includes('own') && row[1] === 'te vagy' && row[2] === '1. játékos') ||
        { ok: false, row };
  });
};

test('a phone closed mid-round and opened again from the link is the same peer', {
  timeout: 200000 }, async () => {
  const server = await P.startServer(['--seed', '5', '--clock', 'manual']);
  const { a, phone, url, r } = await roomInPlay(server);
  await steers(r, a, phone);

  await phone.page.close();
  await P.until('the server to put peer 2 away', () =>
    /peer 2 went away/.test(server.log) || { ok: false, log: server.log.slice(-400) });
  // Away, its key let go: player 1 drives straight.
  const away = (await P.state(a, 1)).angle;
  await P.clocked(server, [a]).run(240);
  assert.equal((await P.state(a, 1)).angle, away, 'player 1 straight while its phone is away');

  const again = await phonePage(url, phone.chrome);
  await again.page.tap('#asController');
  await P.until('the server to take peer 2 back', () =>
    /peer 2 came back/.test(server.log) || { ok: false, log: server.log.slice(-400) });
  await playing(server, a, again);
  assert.equal((await P.clock(server)).peers, 2, 'no new peer in the room');
  assert.doesNotMatch(server.log, /peer 3/, 'the phone came back as peer 2');
  await steers(P.clocked(server, [a, again]), a, again);
  await touchSteers(P.clocked(server, [a, again]), a, again);
});

test('a phone frozen for 10 s comes back by itself as the same peer', { timeout: 200000 },
  async () => {
    const server = await P.startServer(['--seed', '5', '--clock', 'manual']);
    const { a, phone } = await roomInPlay(server);
      await phone.cdp.send('Page.setWebLifecycleState', { state: 'frozen' });
    // The room goes on meanwhile; the phone is frozen for as long as a phone might keep it so.
    const frozenUntil = Date.now() + 10000;
    await P.clocked(server, [a]).run(240);
    await new Promise((done) => setTimeout(done, frozenUntil - Date.now()));
    await phone.cdp.send('Page.setWebLifecycleState', { state: 'active' });
    await playing(server, a, phone);
    assert.equal((await P.clock(server)).peers, 2, 'no new peer in the room');
    assert.doesNotMatch(server.log, /peer 3/, 'the phone is peer 2 still');
    await steers(P.clocked(server, [a, phone]), a, phone);
  });

test('a phone whose room closed while it was away says so', { timeout: 200000 }, async () => {
  const server = await P.startServer(['--seed', '5', '--clock', 'manual', '--away-s', '5']);
  const proxy = await startProxy({ target: server.port });
  proxies.push(proxy);
  const { a, phone } = await roomInPlay(server, proxy, false);
  // The big screen leaves from the menu; the phone's connection is lost and cannot be made
  // again for now.
  await a.page.keyboard.press('Escape');
  await P.waitShown(a, 'title');
  await P.until('the big screen gone', async () => (await P.clock(server, 0)).peers === 1 ||
      { ok: false, log: server.log.slice(-400) });
  await proxy.close();
  await P.until('the phone away', () =>
    /peer 2 went away/.test(server.log) || { ok: false, log: server.log.slice(-400) });
  // Its away time over, the empty room closes.
  await P.clock(server, 6000);
  await P.clock(server, 61000);
  await P.until('the room closed', async () => (await P.clock(server)) === null);
  // The way back open again: the room is gone.
  proxies.push(await startProxy({ target: server.port, port: proxy.port }));
  await P.until('the phone to say the room closed', async () => {
    const seen = await said(phone);
    return (seen.title && seen.status === 'A szoba bezárult.') || { ok: false, seen };
  });
});

test('a phone says so when the server stops', { timeout: 200000 }, async () => {
  const server = await P.startServer(['--seed', '5', '--clock', 'manual']);
  const { phone } = await roomInPlay(server);
  await P.stop(server.proc, 'SIGTERM');
  await P.until('the phone to say the server stopped', async () => {
    const seen = await said(phone);
    return (seen.title && seen.status === 'A szerver leállt.') || { ok: false, seen };
  });
});
