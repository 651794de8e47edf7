// The page in a real browser: Debian's chromium, headless, trusted keys and clicks, checks on
// screenshots and on the page's elements. No request may leave the page.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { isDeepStrictEqual } = require('node:util');
const { launch, open } = require('./browser');
const { decode } = require('./png');

const WHITE = 0xffffff, GREY = 0x808080, PANEL = 0x202020, BLACK = 0, RED = 0xff0000;
const YELLOW = 0xffff00, AQUA = 0x00ffff, SILVER = 0xc0c0c0;

let chrome;
test.before(async () => { chrome = await launch(); });
test.after(async () => { await chrome.close(); });

async function shot(page) {
  return decode(await page.screenshot({ type: 'png' }));
}

// Counts the pixels of a colour in a rectangle of a screenshot; text is smoothed, so `near`
// lets each channel be that far off.
function count(img, colour, x1, y1, x2, y2, near = 0) {
  const channels = (c) => [c >> 16, (c >> 8) & 255, c & 255];
  const want = channels(colour);
  let n = 0;
  for (let y = y1; y < y2; y++)
    for (let x = x1; x < x2; x++) {
      const got = channels(img.px(x, y));
      if (got.every((v, k) => Math.abs(v - want[k]) <= near)) n++;
    }
  return n;
}

async function openGame(query, size) {
  const session = await open(chrome.browser, query, size);
  await session.page.keyboard.press('Enter');  // the title screen: any key starts
  await session.page.waitForSelector('#Form1:not([hidden])');
  return session;
}

async function finish({ page, requests, errors }) {
  assert.deepEqual(requests, [], 'the page fetched nothing');
  assert.deepEqual(errors, [], 'no script errors');
  await page.close();
}

const hidden = (page, id) => page.$eval('#' + id, (e) => e.hidden);
const hiddenAll = (page, ids) => Promise.all(ids.map((id) => hidden(page, id)));
const waitShown = (page, id, on = true, timeout = 20000) =>
  page.waitForFunction((i, o) => !document.getElementById(i).hidden === o, { timeout }, id, on);
const state = (page, i) => page.evaluate((p) => window.tekervoState(p), i);
const angle = async (page) => (await state(page, 1)).angle;
const waitPlaying = (page, on = true) =>
  page.waitForFunction((o) => window.tekervoState(1).playing === o, { timeout: 20000 }, on);
// The page's test clock (`&clock=manual`): its timers move only by this, a tick at a time, so
// what a check sees follows from how far the test moved the time, whatever the machine's speed.
const advance = (page, ms) => page.evaluate((m) => window.tekervoAdvance(m), ms);
// Moves the test clock on a tick at a time until `ok` holds of what `read` gives.
async function advanceUntil(page, what, read, ok, maxTicks = 1000) {
  let got = await read();
  for (let n = 0; !ok(got) && n < maxTicks; n++) {
    await advance(page, 24);
    got = await read();
  }
  if (!ok(got)) assert.fail(`${what}; saw ${JSON.stringify(got)} after ${maxTicks} ticks`);
  return got;
}
// Only for checks that something does not happen meanwhile.
const ticks = (page, n) => page.evaluate((ms) => new Promise((r) => setTimeout(r, ms)), n * 24);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Reads until `ok` holds of what `read` gives, or fails saying what it last saw. Keys and clicks
// reach the game through the page's message queue, and inside a countdown (the first Space in
// the menu runs one step of one) the game takes them at the countdown's next step, 11 ms later:
// a check that follows an input waits for its effect.
async function until(what, read, ok, timeout = 5000) {
  const deadline = Date.now() + timeout;
  let got = await read();
  while (!ok(got) && Date.now() < deadline) {
    await sleep(5);
    got = await read();
  }
  if (!ok(got)) assert.fail(`${what}; saw ${JSON.stringify(got)} for ${timeout} ms`);
  return got;
}
const expectSoon = (read, want, what) =>
  until(`${what}: expected ${JSON.stringify(want)}`, read, (got) => isDeepStrictEqual(got, want));

for (const [width, height] of [[1280, 720], [1920, 1080]]) {
  test(`start-up layout at ${width}x${height}`, async () => {
    const session = await open(chrome.browser, '', { width, height });
    const { page } = session;
    const title = await shot(page);
    const logoTop = Math.round(height / 2) - 60;
    assert.ok(count(title, WHITE, 0, logoTop, width, logoTop + 100, 40) > 200, 'the logo');

    await page.keyboard.press('Enter');
    await page.waitForSelector('#Form1:not([hidden])');
    const img = await shot(page);
    // The menu panel: 457 x 321 at (16, 16), raised bevel, its own colour.
    assert.equal(img.px(16, 16), WHITE);
    assert.equal(img.px(16 + 456, 16 + 320), GREY);
    assert.equal(img.px(16 + 456, 17), GREY);
    assert.equal(img.px(300, 40), PANEL);
    // The logo at (22, 22): white lettering and the red line.
    assert.ok(count(img, WHITE, 22, 22, 248, 82, 40) > 300);
    assert.ok(count(img, RED, 22, 22, 248, 82) > 50);
    // The group boxes' etched frames, broken by their captions.
    assert.equal(img.px(24, 90), GREY);
    assert.equal(img.px(25, 91), WHITE);
    assert.equal(img.px(28, 90), GREY);
    assert.notEqual(img.px(50, 90), GREY);
    assert.equal(img.px(24 + 147, 90 + 100), GREY);
    assert.equal(img.px(24 + 148, 90 + 100), WHITE);
    assert.ok(count(img, WHITE, 176, 84, 280, 97) > 20, 'the caption " Játékmód "');
    // The captions' texts where they were designed.
    const boxes = await page.evaluate(() => Object.fromEntries(
        ['Label12', 'LabelMod1', 'Label10', 'Label11', 'NewRaceLabel', 'PaintBox2', 'Panel1']
            .map((id) => [id, document.getElementById(id).getBoundingClientRect().toJSON()])));
    assert.deepEqual([boxes.Label12.left, boxes.Label12.top], [34, 104]);
    assert.deepEqual([boxes.LabelMod1.left, boxes.LabelMod1.top], [184, 104]);
    assert.equal(boxes.Label10.right, 16 + 450);
    assert.equal(boxes.Label10.top, 16 + 296);
    assert.equal(boxes.Label11.top, 16 + 299);
    assert.ok(count(img, WHITE, 340, 312, 466, 332) > 40, '"Indítás: SPACE" in bold');
    // The new-round prompt: its bottom 18 pixels above the screen's.
    assert.equal(boxes.NewRaceLabel.left, 16);
    assert.equal(boxes.NewRaceLabel.bottom, height - 18);
    assert.ok(count(img, WHITE, 16, height - 70, 440, height - 18) > 500);
    assert.equal(count(img, WHITE, 0, height - 18, width - 120, height), 0);
    // The field and the score column beside it.
    assert.deepEqual([boxes.PaintBox2.width, boxes.PaintBox2.height], [width - 120, height]);
    assert.deepEqual([boxes.Panel1.left, boxes.Panel1.width], [width - 120, 120]);
    assert.equal(img.px(width - 120, 5), WHITE);
    assert.equal(img.px(width - 1, height - 1), GREY);
    assert.equal(count(img, BLACK, width - 119, 1, width - 1, height - 1), 118 * (height - 2));
    assert.equal(img.px(width / 2, height / 2), BLACK);
    // Scores are right-justified where a "0" at left 75 ends: more digits grow to the left.
    const edges = await page.evaluate(() => {
      const rect = (i) => document.getElementById('Score' + i).getBoundingClientRect();
      for (let i = 1; i <= 7; i++) Tekervo.show('Score' + i, true);  // eslint-disable-line no-undef
      const zero = [1, 2, 3, 4, 5, 6, 7].map((i) => [rect(i).left, rect(i).right]);
      Tekervo.showScore(3, 10);  // eslint-disable-line no-undef
      return { zero, ten: [rect(3).left, rect(3).right] };
    });
    for (const [left, right] of edges.zero) assert.deepEqual([left, right], edges.zero[0]);
    assert.ok(Math.abs(edges.zero[0][0] - (width - 120 + 75)) < 1, 'a "0" starts at 75');
    assert.equal(edges.ten[1], edges.zero[0][1]);
    assert.ok(edges.ten[0] < edges.zero[0][0] - 20);
    await finish(session);
  });
}

test('full screen with the keyboard locked; the viewport where it is refused', async () => {
  const lockSpy = () => {
    window.locks = [];
    window.fullscreenAsked = 0;
    const ask = Element.prototype.requestFullscreen;
    Element.prototype.requestFullscreen = function (...args) {
      window.fullscreenAsked++;
      return ask.apply(this, args);
    };
    Object.defineProperty(navigator, 'keyboard', { value: {
      lock: () => { window.locks.push('lock'); return Promise.resolve(); },
      unlock: () => { window.locks.push('unlock'); },
    } });
  };
  let session = await open(chrome.browser, '', { width: 800, height: 600, before: lockSpy });
  let { page } = session;
  await page.keyboard.press('Enter');
  await page.waitForSelector('#Form1:not([hidden])');
  assert.ok(await page.evaluate(() => document.fullscreenElement === document.documentElement));
  assert.deepEqual(await page.$eval('#PaintBox2', (c) => [c.width, c.height]), [680, 600]);
  await page.keyboard.press('Escape');
  await waitShown(page, 'title');
  await expectSoon(() => page.evaluate(() => document.fullscreenElement), null,
      'full screen left');
  assert.deepEqual(await page.evaluate(() => window.locks), ['lock', 'unlock']);
  // Esc, just used to leave, does not start again (a start asks for full screen at once);
  // another key starts a new game.
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.fullscreenAsked), 1, 'Esc asked for no start');
  assert.equal(await hidden(page, 'Form1'), true);
  await page.keyboard.press('KeyA');
  await page.waitForSelector('#Form1:not([hidden])');
  await expectSoon(() => hiddenAll(page, ['Panel2', 'NewRaceLabel', 'Active1', 'Score1']),
      [false, false, true, true], 'a new game: the menu and the prompt, nobody joined');
  await page.keyboard.press('Digit1');
  await expectSoon(() => hidden(page, 'Active1'), false, 'Digit1 joins player 1');
  await finish(session);

  const refuse = () => {
    Element.prototype.requestFullscreen = () => Promise.reject(new TypeError('refused'));
  };
  session = await open(chrome.browser, '', { width: 700, height: 500, before: refuse });
  ({ page } = session);
  await page.mouse.click(350, 250);
  await page.waitForSelector('#Form1:not([hidden])');
  assert.deepEqual(await page.$eval('#PaintBox2', (c) => [c.width, c.height]), [580, 500]);
  await page.keyboard.press('Digit1');
  await expectSoon(() => hidden(page, 'Active1'), false, 'the game plays in the viewport');
  await finish(session);
});

// The rectangles of elements on the page, by id.
const rects = (page, ids) => page.evaluate((list) => Object.fromEntries(list.map((id) =>
  [id, document.getElementById(id).getBoundingClientRect().toJSON()])), ids);

test('the game at one computer follows the window: its form scaled whole to fit, its field kept',
    async () => {
  const session = await open(chrome.browser, '', { width: 1280, height: 720 });
  const { page } = session;
  await page.keyboard.press('Enter');
  await page.waitForSelector('#Form1:not([hidden])');
  await page.keyboard.press('Digit1');
  await expectSoon(() => hidden(page, 'Active1'), false, 'Digit1 joins player 1');
  for (const [width, height, scale] of [[800, 600, 0.625], [1280, 400, 400 / 720],
    [1280, 720, 1], [1920, 1080, 1]]) {
    await page.setViewport({ width, height });
    const seen = await until(`the form at ${width}x${height}`, () =>
      rects(page, ['Form1', 'PaintBox2', 'Panel1', 'Panel2']),
    (r) => Math.abs(r.Form1.width - 1280 * scale) < 1);
    const within = (r) => r.left >= 0 && r.top >= 0 && r.right <= width + 0.5 &&
        r.bottom <= height + 0.5;
    for (const id of ['Form1', 'PaintBox2', 'Panel1', 'Panel2'])
      assert.ok(within(seen[id]), `${id} inside ${width}x${height}: ${JSON.stringify(seen[id])}`);
    assert.ok(seen.PaintBox2.right <= seen.Panel1.left + 0.5, 'the field left of the scores');
    assert.ok(Math.abs(seen.Panel2.width - 457 * scale) < 1, 'the menu scaled as the form');
  }
  // The game's field is the one it began with, and the game goes on.
  assert.deepEqual(await page.$eval('#PaintBox2', (c) => [c.width, c.height]), [1160, 720]);
  assert.equal(await hidden(page, 'Active1'), false);
  await finish(session);
});

test('joining and leaving by keys and buttons, the modes, the rules box', async () => {
  const session = await openGame('', { width: 1280, height: 720 });
  const { page } = session;
  await page.evaluate(() => {
    window.notPrevented = [];
    for (const type of ['keydown', 'keyup', 'mousedown', 'contextmenu'])
      window.addEventListener(type, (e) => {
        if (!e.defaultPrevented && e.code !== 'Enter')
          window.notPrevented.push(type + ' ' + (e.code || e.button));
      });
  });
  const rows = [[1, 'Digit1', 'KeyQ'], [2, 'ControlLeft', 'AltLeft'], [3, 'Digit4', 'Digit5'],
    [4, 'KeyM', 'Comma'], [5, 'ArrowLeft', 'ArrowDown'], [6, 'NumpadDivide', 'NumpadMultiply']];
  for (const [player, join, leave] of rows) {
    await page.keyboard.press(join);
    await expectSoon(() => hidden(page, 'Active' + player), false, `${join} joins ${player}`);
    await page.keyboard.press(leave);
    await expectSoon(() => hidden(page, 'Active' + player), true, `${leave} leaves ${player}`);
  }
  // The mouse player: anywhere but the new-round prompt.
  await page.mouse.click(600, 500, { button: 'right' });
  await page.mouse.click(100, 690);  // on the prompt
  assert.equal(await hidden(page, 'Active7'), true, 'a click on the prompt does nothing');
  await page.mouse.click(700, 400);
  await expectSoon(() => hidden(page, 'Active7'), false, 'a left click joins player 7');
  await page.mouse.click(700, 400, { button: 'middle' });
  await page.mouse.click(700, 400, { button: 'right' });
  await expectSoon(() => hidden(page, 'Active7'), true, 'a right click leaves');

  await page.keyboard.press('Digit1');
  await page.keyboard.press('ControlLeft');
  await page.mouse.click(1000, 200);
  await expectSoon(() => hiddenAll(page, ['Active1', 'Active2', 'Active7']), [false, false, false],
      'players 1, 2 and 7 joined');
  const img = await shot(page);
  assert.ok(count(img, RED, 130, 124, 170, 140, 60) > 20, 'player 1 "Aktív" in red');
  assert.ok(count(img, YELLOW, 130, 144, 170, 160, 60) > 20, 'player 2 "Aktív" in yellow');
  assert.ok(count(img, AQUA, 130, 244, 170, 260, 60) > 20, 'player 7 "Aktív" in aqua');

  const bold = () => page.$$eval('.mode', (ms) => ms.map((m) => m.classList.contains('bold')));
  for (const [key, mode] of [['F3', 3], ['F2', 2], ['F4', 4], ['F1', 1]]) {
    await page.keyboard.press(key);
    await expectSoon(bold, [1, 2, 3, 4].map((m) => m === mode), `${key} makes its mode bold`);
  }

  // The rules box: modal, the game takes no key until OK.
  await page.keyboard.press('F10');
  await page.waitForSelector('#rules[open]');
  const rules = await page.$eval('#rules', (d) => d.innerText);
  assert.match(rules, /^Játékszabályok/);
  assert.match(rules, /Egy golyó kilövése 1 pontba kerül/);
  assert.ok(count(await shot(page), 0x000080, 380, 150, 900, 550) > 1000, 'the box is shown');
  await page.keyboard.press('KeyQ');
  assert.equal(await hidden(page, 'Active1'), false, 'no key reaches the game under the box');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#rules:not([open])');
  await page.keyboard.press('KeyQ');
  await page.waitForFunction(() => document.getElementById('Active1').hidden);

  assert.deepEqual(await page.evaluate(() => window.notPrevented), []);
  await finish(session);
});

test('one person against the computer: the third key steps a row through the levels, and a game' +
    ' starts', async () => {
  const session = await openGame('?seed=4&check&clock=manual', { width: 1280, height: 720 });
  const { page } = session;
  const row = (i) => () => page.$eval('#Active' + i, (e) => [e.hidden, e.textContent]);
  const place = (i) => page.$eval('#Active' + i, (e) => {
    const r = e.getBoundingClientRect();
    return [r.left, r.top];
  });
  const row2 = row(2);
  // The keyboard's rows by their third key, the mouse's by its middle button: "Gép 1" to "Gép 4"
  // where "Aktív" stands, then the row is free again.
  const thirdKeys = [
    [2, 'X', () => page.keyboard.press('KeyX')],
    [7, 'the middle button', () => page.mouse.click(700, 400, { button: 'middle' })],
  ];
  for (const [i, name, third] of thirdKeys) {
    let at = null;
    for (let level = 1; level <= 4; level++) {
      await third();
      await expectSoon(row(i), [false, `Gép ${level}`], `${name} ${level} times: row ${i}`);
      const now = await place(i);
      if (at) assert.deepEqual(now, at, `"Gép ${level}" where "Gép 1" stood`);
      at = now;
    }
    await third();
    await expectSoon(row(i), [true, 'Aktív'], `${name} a fifth time frees row ${i}`);
  }
  await page.keyboard.press('KeyX');
  await expectSoon(row2, [false, 'Gép 1'], 'X gives row 2 to the computer');
  assert.ok(count(await shot(page), YELLOW, 130, 144, 170, 160, 60) > 10, '"Gép 1" in yellow');
  const computerAt = await place(2);
  await page.keyboard.press('ControlLeft');
  await expectSoon(row2, [false, 'Aktív'], 'Ctrl gives the row back to a person');
  assert.deepEqual(await place(2), computerAt, '"Aktív" where "Gép 1" stood');
  await page.keyboard.press('KeyX');
  await expectSoon(row2, [false, 'Gép 1'], 'X again: the computer plays it');
  await page.keyboard.press('Digit1');
  await page.keyboard.press('Space');
  await waitPlaying(page);
  const from = await state(page, 2);
  await advanceUntil(page, 'the computer\'s head to move on 30 pixels', () => state(page, 2),
      (s) => Math.hypot(s.x - from.x, s.y - from.y) >= 30, 20);
  assert.equal((await page.evaluate(() => window.tekervoCheck)).mismatches, 0);
  await page.keyboard.press('Escape');
  await expectSoon(row2, [true, 'Aktív'], 'Esc gives every row back');
  await finish(session);
});

// The rounds tests/computer_test.cpp pins: two computers at each level, given rows 1 and 2 by
// their third keys from the start-up state, seed 38, a 520 x 480 field. The field's digest and the
// scores when the round ends: the same game on the page as natively.
const LEVEL_ROUNDS = [
  [1, 1020350690, 2, 0],
  [2, 1006910215, 0, 2],
  [3, 976970339, 2, 0],
  [4, 1881042374, 0, 2],
];
test('a seeded round of two computers at each level ends as it does natively', async () => {
  for (const [level, field, score1, score2] of LEVEL_ROUNDS) {
    const session = await openGame('?seed=38&check&clock=manual', { width: 640, height: 480 });
    const { page } = session;
    for (let k = 0; k < level; k++) {
      await page.keyboard.press('Digit2');
      await page.keyboard.press('KeyX');
    }
    await expectSoon(() => page.$eval('#Active2', (e) => e.textContent), `Gép ${level}`,
        `row 2 at level ${level}`);
    await page.keyboard.press('Space');
    await advanceUntil(page, 'the round to start', () => state(page, 1), (s) => s.playing, 2000);
    await advanceUntil(page, 'the round to end', () => state(page, 1), (s) => !s.playing, 2000);
    const got = [
      await page.evaluate(() => _tekervo_probe(1, 8)),  // eslint-disable-line no-undef
      (await state(page, 1)).score,
      (await state(page, 2)).score,
    ];
    assert.deepEqual(got, [field, score1, score2], `level ${level}: field digest and scores`);
    await finish(session);
  }
});

test('a seeded game: countdown, walls, steering, round end, next round, Esc twice', async () => {
  // A seed whose lines both run about 125 ticks straight to a wall.
  const session = await openGame('?seed=54&check&clock=manual', { width: 640, height: 480 });
  const { page } = session;
  await page.keyboard.press('Digit1');
  await page.keyboard.press('ControlLeft');
  // The countdown's rings round both start points, read from the canvas at every animation frame
  // until the play begins.
  await page.evaluate(() => {
    const canvas = document.getElementById('PaintBox2');
    const ctx = canvas.getContext('2d');
    window.rings = { red: 0, yellow: 0, frames: 0 };
    const sample = () => {
      if (window.tekervoState(1).playing) return;
      const d = new Uint32Array(ctx.getImageData(0, 0, canvas.width, canvas.height).data.buffer);
      let red = 0, yellow = 0;
      for (const v of d) {
        if (v === 0xff0000ff) red++;
        else if (v === 0xff00ffff) yellow++;
      }
      window.rings.red = Math.max(window.rings.red, red);
      window.rings.yellow = Math.max(window.rings.yellow, yellow);
      window.rings.frames++;
      requestAnimationFrame(sample);
    };
    requestAnimationFrame(sample);
  });
  await page.keyboard.press('Space');
  await expectSoon(() => hidden(page, 'Panel2'), true, 'Space starts the game');
  await waitPlaying(page);
  const rings = await page.evaluate(() => window.rings);
  assert.ok(rings.red > 300 && rings.yellow > 300, `the rings: ${JSON.stringify(rings)}`);
  let img = await shot(page);
  for (const [x, y] of [[0, 0], [6, 240], [513, 100], [300, 479]])
    assert.equal(img.px(x, y), WHITE, 'the walls');
  assert.equal(img.px(7, 240), BLACK);

  // Steering, tick by tick on the test clock: the left key turns by 4 degrees a tick while
  // held, not after; a release comes before the next tick.
  const before = await angle(page);
  const turn = async () => ((await angle(page)) - before + 360) % 360;
  await page.keyboard.down('Digit1');
  await advance(page, 2 * 24);
  assert.equal(await turn(), 8, 'Digit1 held for two ticks turns player 1 left by 8 degrees');
  await page.keyboard.up('Digit1');
  await advance(page, 5 * 24);
  assert.equal(await turn(), 8, 'the release stops the turn');

  // The page losing the keyboard while a key is held counts as its release.
  await page.keyboard.down('Digit1');
  await advance(page, 24);
  assert.equal(await turn(), 12, 'Digit1 held again turns again');
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await advance(page, 5 * 24);
  assert.equal(await turn(), 12, 'losing the keyboard stops the turn');
  await page.keyboard.up('Digit1');

  // Straight on into a wall: the round ends, the survivor has 2 points, the prompt shows.
  await advanceUntil(page, 'the lines run into a wall: expected the new-round prompt',
      () => hidden(page, 'NewRaceLabel'), (h) => !h, 300);
  const scores = await page.$$eval('#Panel1 .score',
      (s) => s.slice(0, 2).map((e) => e.textContent));
  assert.deepEqual(scores.sort(), ['0', '2']);
  img = await shot(page);
  assert.ok(count(img, WHITE, 16, 410, 440, 462) > 300, 'the prompt');

  // The next round; the rules box opened in its countdown holds the countdown until OK.
  await page.keyboard.press('Space');
  await expectSoon(() => hidden(page, 'NewRaceLabel'), true, 'Space starts the next round');
  await page.keyboard.press('F10');
  await page.waitForSelector('#rules[open]');
  await ticks(page, 60);
  assert.equal((await state(page, 1)).playing, false, 'the countdown waits for the box');
  await page.keyboard.press('Enter');
  await waitPlaying(page);
  await page.keyboard.press('Escape');
  await expectSoon(async () => [await hiddenAll(page, ['Panel2', 'Active1', 'Score1']),
    (await state(page, 1)).playing], [[false, true, false], false],
  'Esc in play: the menu, everybody to join again, the scores kept, no round');

  const check = await page.evaluate(() => window.tekervoCheck);
  assert.ok(check.frames > 100, `${check.frames} frames checked`);
  assert.equal(check.mismatches, 0, 'every frame equals the whole field composed');

  await page.keyboard.press('Escape');
  await waitShown(page, 'title');
  await expectSoon(() => page.evaluate(() => document.fullscreenElement), null,
      'full screen left');
  assert.equal(await hidden(page, 'Form1'), true);
  await finish(session);
});

test('a bullet in the continuous mode', async () => {
  const session = await openGame('?seed=3&check', { width: 640, height: 480 });
  const { page } = session;
  await page.keyboard.press('F2');
  await page.keyboard.press('Digit1');
  await page.keyboard.press('ControlLeft');
  const score1 = () => page.$eval('#Score1', (e) => e.textContent);
  await page.keyboard.press('Space');
  await expectSoon(score1, '3', 'the continuous mode starts at 3 points');
  await waitPlaying(page);
  await page.keyboard.press('Digit2');
  await expectSoon(async () => [(await state(page, 1)).bullet, await score1()], [1, '2'],
      'Digit2 fires, for a point');
  // The bullet's maroon rim on the canvas while it flies.
  await page.waitForFunction(() => {
    const canvas = document.getElementById('PaintBox2');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    return new Uint32Array(data.buffer).filter((v) => v === 0xff000080).length > 10;
  }, { polling: 'raf', timeout: 5000 });
  assert.equal((await page.evaluate(() => window.tekervoCheck)).mismatches, 0);

  await page.keyboard.press('Escape');
  await expectSoon(() => hidden(page, 'Panel2'), false, 'Esc in play brings the menu back');
  await finish(session);
});

test('Esc at any moment of a countdown brings the menu back; no round starts', async () => {
  const session = await openGame('?seed=3&check', { width: 640, height: 480 });
  const { page } = session;
  // Whether Timer1 was ever on since the last look, sampled every few milliseconds.
  await page.evaluate(() => {
    window.played = false;
    setInterval(() => { window.played ||= window.tekervoState(1).playing; }, 1);
  });
  const played = () => page.evaluate(() => {
    const was = window.played;
    window.played = false;
    return was;
  });
  // The countdown's ring when each Esc reached the page, read in the same event as the game
  // takes the key: the game handles it before the next ring, so one posted while a ring of 3
  // or more shows must stop the round. On a busy machine a moment may miss the countdown (or
  // land in its last ring, which starts the round): then it is tried again, so the machine's
  // speed changes how long this takes, never the verdict.
  await page.evaluate(() => {
    window.escRings = [];
    window.addEventListener('keydown', (e) => {
      if (e.keyCode === 27) window.escRings.push(window.tekervoState(1).countdown);
    }, true);
  });
  const lastEscRing = () => page.evaluate(() => window.escRings[window.escRings.length - 1]);
  // Moments from the countdown's first step on, each before or after its waits.
  for (const ms of [0, 1, 3, 7, 11, 20, 50, 150, 400]) {
    let ring = 0;
    for (let tries = 0; tries < 5 && ring < 3; tries++) {
      await page.keyboard.press('Digit1');
      await page.keyboard.press('ControlLeft');
      await expectSoon(() => hiddenAll(page, ['Active1', 'Active2']), [false, false],
          'players 1 and 2 join');
      await page.keyboard.press('Space');
      await expectSoon(() => hidden(page, 'Panel2'), true, 'Space starts a countdown');
      await sleep(ms);
      await page.keyboard.press('Escape');
      ring = await lastEscRing();
      if (ring < 3) {
        // Missed the countdown: whatever runs now, Esc brings the menu back.
        await expectSoon(() => hidden(page, 'Panel2'), false, `Esc ${ms} ms after Space`);
        await page.evaluate(() => { window.played = false; });
        continue;
      }
      await expectSoon(() => hiddenAll(page, ['Panel2', 'Active1']), [false, true],
          `Esc at ring ${ring} of the countdown (${ms} ms): the menu, nobody joined`);
      assert.equal(await played(), false, `Esc at ring ${ring} of the countdown: no round started`);
    }
    assert.ok(ring >= 3, `Esc ${ms} ms after Space never reached the countdown in 5 tries: ring ${ring}`);
  }
  await ticks(page, 60);  // the whole of a countdown, had the last one gone on
  assert.equal(await played(), false, 'no round started after the last Esc');
  await page.keyboard.press('Escape');
  await waitShown(page, 'title');
  await finish(session);
});

test('the inheriting mode keeps old lines in silver; the wall-less mode has no walls', async () => {
  const session = await openGame('?seed=5&check&clock=manual', { width: 640, height: 480 });
  const { page } = session;
  await page.keyboard.press('F3');
  await page.keyboard.press('Digit1');
  await page.keyboard.press('ControlLeft');
  await page.keyboard.press('Space');
  await waitPlaying(page);
  await advanceUntil(page, 'the lines run into walls: expected the new-round prompt',
      () => hidden(page, 'NewRaceLabel'), (h) => !h, 1000);
  await page.keyboard.press('Space');
  await waitPlaying(page);
  assert.ok(count(await shot(page), SILVER, 7, 7, 513, 473) > 50, "last round's lines in silver");

  await page.keyboard.press('Escape');
  await page.keyboard.press('F4');
  await page.keyboard.press('Digit1');
  await page.keyboard.press('ControlLeft');
  await page.keyboard.press('Space');
  await waitPlaying(page);
  const img = await shot(page);
  assert.equal(count(img, WHITE, 0, 0, 520, 480), 0, 'no walls');
  assert.equal(count(img, SILVER, 0, 0, 520, 480), 0, 'a new game clears the field');
  assert.equal((await page.evaluate(() => window.tekervoCheck)).mismatches, 0);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await waitShown(page, 'title');
  await finish(session);
});

// Test pads in place of the browser's: navigator.getGamepads answers with them, in the
// "standard" mapping, and each counts its rumbles; the page's own reading code runs.
function testPads() {
  const pads = [];
  const fire = (type, gamepad) => {
    const e = new Event(type);
    e.gamepad = gamepad;
    window.dispatchEvent(e);
  };
  Object.defineProperty(navigator, 'getGamepads', { value: () => {
    const list = [null, null, null, null];
    for (const p of pads) list[p.index] = p;
    return list;
  } });
  window.pad = {
    plug(index) {
      const p = { index, id: 'test pad', connected: true, mapping: 'standard', timestamp: 0,
        axes: [0, 0, 0, 0], rumbles: 0,
        buttons: Array.from({ length: 17 }, () => ({ pressed: false, touched: false, value: 0 })),
        vibrationActuator: { type: 'dual-rumble', playEffect: () => {
          p.rumbles++;
          return Promise.resolve('complete');
        } } };
      pads.push(p);
      fire('gamepadconnected', p);
    },
    unplug(index) {
      const i = pads.findIndex((p) => p.index === index);
      const [p] = pads.splice(i, 1);
      p.connected = false;
      fire('gamepaddisconnected', p);
    },
    button(index, b, on) {
      pads.find((p) => p.index === index).buttons[b] =
          { pressed: on, touched: on, value: on ? 1 : 0 };
    },
    axis(index, a, v) { pads.find((p) => p.index === index).axes[a] = v; },
    rumbles: (index) => pads.find((p) => p.index === index).rumbles,
  };
}

// Standard mapping: A 0, Back 8, Start 9, d-pad up 12, down 13, left 14, right 15, triggers 6 7.
const A = 0, LT = 6, RT = 7, BACK = 8, START = 9, DOWN = 13, LEFT = 14, RIGHT = 15;

test('two pads: join, the mode, Start, steer, fire, a crash rumbles, unplugged, Back, leave',
    async () => {
  const session = await open(chrome.browser, '?seed=4&check&clock=manual',
      { width: 640, height: 480, before: testPads });
  const { page } = session;
  const pad = (f, ...args) => page.evaluate((name, a) => window.pad[name](...a), f, args);
  // A press, then its release once the page has seen it through `seen`.
  const click = async (index, b, seen) => {
    await pad('button', index, b, true);
    await page.waitForFunction(seen, { timeout: 20000 });
    await pad('button', index, b, false);
  };
  const angle = async (i) => (await state(page, i)).angle;
  // The page reads the pads at every animation frame: a change has reached the game's queue
  // after the next two.
  const frame = () => page.evaluate(() =>
    new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const hold = async (index, b, on) => {
    await pad('button', index, b, on);
    await frame();
  };
  // How a player's heading changes over some ticks of the test clock.
  const turnIn = async (i, ticks) => {
    const from = await angle(i);
    await advance(page, ticks * 24);
    return ((await angle(i)) - from + 360) % 360;
  };
  const roundOver = (what) => advanceUntil(page, `${what}: expected the new-round prompt`,
      () => hidden(page, 'NewRaceLabel'), (h) => !h, 1000);

  // A living room: no keyboard, Start on the title screen starts.
  await pad('plug', 0);
  await pad('plug', 1);
  await click(0, START, () => !document.getElementById('Form1').hidden);
  await click(0, LEFT, () => !document.getElementById('Active1').hidden);
  await pad('axis', 1, 0, -1);
  await waitShown(page, 'Active2');
  await pad('axis', 1, 0, 0);
  assert.equal(await hidden(page, 'Active3'), true);
  // The d-pad's down chooses the next mode: continuous, with 3 points to fire with.
  await click(1, DOWN, () => document.getElementById('LabelMod2').classList.contains('bold'));
  await click(0, START, () => window.tekervoState(1).playing);

  // Steering by the d-pad and by a trigger, firing by A, tick by tick on the test clock.
  await hold(0, LEFT, true);
  assert.equal(await turnIn(1, 2), 8, "the d-pad's left turns player 1 by 4 degrees a tick");
  await hold(0, LEFT, false);
  assert.equal(await turnIn(1, 5), 0, 'letting go of the d-pad stops the turn');
  await hold(1, RT, true);
  assert.equal(await turnIn(2, 2), 360 - 8, "player 2's right trigger turns it right");
  await click(0, A, () => window.tekervoState(1).bullet);
  assert.equal((await state(page, 1)).score, 2);

  // Unplugged while turning: the turn stops, the player stays in the round.
  await pad('unplug', 1);
  await frame();
  assert.equal(await turnIn(2, 5), 0, 'the unplugged pad lets go of its trigger');
  assert.equal(await hidden(page, 'Active2'), false);
  assert.equal((await state(page, 1)).playing, true);

  // Straight on into a wall: whoever crashes, only a crash of player 1 rumbles pad 0.
  await roundOver('the lines run into walls');
  const one = (await state(page, 1)).score, two = (await state(page, 2)).score;
  assert.equal(await pad('rumbles', 0), one > 2 ? 0 : 1, `player 1 has ${one}, player 2 ${two}`);

  // Start is Space. Held through the countdown, the left turns from the round's start, as a
  // held key's repeats do: player 1 circles into its own line before player 2, going straight,
  // reaches a wall (the seed places them), and its pad rumbles.
  const rumbled = await pad('rumbles', 0);
  await pad('button', 0, LEFT, true);
  await click(0, START, () => window.tekervoState(1).playing);
  await roundOver('player 1 circles into its own line');
  await pad('button', 0, LEFT, false);
  assert.deepEqual([(await state(page, 1)).score, (await state(page, 2)).score], [one, two + 2]);
  assert.equal(await pad('rumbles', 0), rumbled + 1, 'the crash of player 1 rumbles its pad');

  // Back is Esc outside the menu, and nothing in the menu.
  await click(0, BACK, () => !document.getElementById('Panel2').hidden);
  await pad('button', 0, BACK, true);
  await ticks(page, 2);
  await pad('button', 0, BACK, false);
  await click(0, DOWN, () => document.getElementById('LabelMod3').classList.contains('bold'));
  assert.equal(await hidden(page, 'Form1'), false, 'Back in the menu does not quit');

  // Plugged in again, a pad joins the lowest row nobody has joined and no pad plays: pad 0
  // keeps row 1 though Esc left it unjoined. Its left trigger joins it again, its right leaves.
  await pad('plug', 1);
  await click(1, LEFT, () => !document.getElementById('Active2').hidden);
  assert.equal(await hidden(page, 'Active1'), true);
  await click(0, LT, () => !document.getElementById('Active1').hidden);
  await click(0, RIGHT, () => document.getElementById('Active1').hidden);
  await click(1, RIGHT, () => document.getElementById('Active2').hidden);
  await click(1, LEFT, () => !document.getElementById('Active1').hidden);

  // The rules box takes no pad's key but Start, which closes it as Space does.
  await page.keyboard.press('F10');
  await page.waitForSelector('#rules[open]');
  await pad('button', 0, LEFT, true);
  await click(0, START, () => !document.getElementById('rules').open);
  await pad('button', 0, LEFT, false);
  assert.equal(await hidden(page, 'Active2'), true, 'the left pressed under the box joined');

  // A face button steps the pad's row through the computer's levels, and then frees it.
  const row1Is = (want) => page.waitForFunction((w) => {
    const e = document.getElementById('Active1');
    return e.hidden === w[0] && e.textContent === w[1];
  }, { timeout: 20000 }, want);
  for (const want of [[false, 'Gép 1'], [false, 'Gép 2'], [false, 'Gép 3'], [false, 'Gép 4'],
    [true, 'Aktív']]) {
    await pad('button', 1, A, true);
    await row1Is(want);
    await pad('button', 1, A, false);
    await frame();
  }
  await finish(session);
});
