// The page in headless chromium at 1920x1080: seven players steer at random (seeded) and fire
// now and then, through the browser's own input, game after game. Prints `name: value unit`
// lines and the budgets; a missed budget is reported, never a failure. A part that fails (the
// start-ups, the play) says what it expected and saw, the figures it has are printed all the
// same and the bench ends non-zero.
'use strict';
const fs = require('fs');
const path = require('path');
const { launch, open, root } = require('../tests/web/browser');

const width = 1920, height = 1080;
const TICKS = Number(process.env.TEKERVO_WEB_BENCH_TICKS || 2000);
const page_file = path.join(root, 'build-web/tekervo.html');

// The same generator on every run: steering is part of the load.
let seed = 12345;
const random = (n) => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return Math.floor((seed / 2147483648) * n);
};

const percentile = (values, p) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};

const KEYS = [null, ['Digit1', 'KeyQ', 'Digit2'], ['ControlLeft', 'AltLeft', 'KeyX'],
  ['Digit4', 'Digit5', 'KeyR'], ['KeyM', 'Comma', 'KeyK'], ['ArrowLeft', 'ArrowDown', 'ArrowUp'],
  ['NumpadDivide', 'NumpadMultiply', 'NumpadSubtract']];

// From the navigation's start to the menu's first frame, less the time the page waited for the
// start key (the driver's own latency, a player's reaction on a real screen).
async function startup(browser) {
  const marks = () => {
    window.marks = {};
    window.addEventListener('keydown', () => { window.marks.key = performance.now(); }, true);
    window.addEventListener('DOMContentLoaded', () => new MutationObserver(() => {
      window.marks.ready = window.marks.ready || performance.now();
    }).observe(document.documentElement, { attributes: true, attributeFilter: ['data-ready'] }));
  };
  const { page } = await open(browser, '', { width, height, before: marks });
  await page.keyboard.press('Enter');
  const ms = await page.evaluate(() => new Promise((resolve) => {
    const shown = () => !document.getElementById('Form1').hidden;
    const done = () => resolve(window.marks.ready + performance.now() - window.marks.key);
    const given = performance.now() + 20000;
    const poll = () => {
      if (performance.now() > given) return resolve(null);
      requestAnimationFrame(shown() ? done : poll);
    };
    poll();
  }));
  await page.close();
  if (ms === null) throw new Error('expected the menu within 20000 ms of the key; saw it hidden');
  return ms;
}

// Waits for `check` (a function of the page) to return `want`; fails saying what it waited
// for, what it expected and what it saw.
async function until(page, what, check, want = true, ms = 20000) {
  const deadline = Date.now() + ms;
  let seen;
  for (;;) {
    seen = await page.evaluate(check);
    if (JSON.stringify(seen) === JSON.stringify(want)) return;
    if (Date.now() > deadline)
      throw new Error(`expected ${what} (${JSON.stringify(want)}) within ${ms} ms; saw ` +
        JSON.stringify(seen));
    await new Promise((r) => setTimeout(r, 20));
  }
}
const shown = (id) => `!document.getElementById('${id}').hidden`;
const joined = () => [1, 2, 3, 4, 5, 6, 7].map((i) => !document.getElementById('Active' + i).hidden);

// From the menu: everyone joins (the rows nobody holds) and Space starts; returns once the menu
// has gone. The page takes input in its own time, so each step waits for what it did.
async function newGame(page) {
  await until(page, 'the menu', shown('Panel2'));
  const had = await page.evaluate(joined);
  for (let i = 1; i <= 6; i++) if (!had[i - 1]) await page.keyboard.press(KEYS[i][0]);
  if (!had[6]) await page.mouse.click(900, 600);
  await until(page, 'all seven players joined', joined, [1, 2, 3, 4, 5, 6, 7].map(() => true));
  await page.keyboard.press('Space');
  await until(page, 'the menu gone', shown('Panel2'), false);
}

// Plays game after game until TICKS ticks were timed, for at most a bounded time; the ticks
// go into `out` as they are, so a failure still leaves what was measured.
async function play(browser, out) {
  const { page } = await open(browser, '?bench&seed=99', { width, height });
  const deadline = Date.now() + Math.max(120000, TICKS * 24 * 5);
  try {
    await page.keyboard.press('Enter');
    await page.waitForSelector('#Form1:not([hidden])');
    await until(page, 'the menu', shown('Panel2'));
    await page.keyboard.press('F4');  // no walls: rounds last longer
    await until(page, 'the wall-less mode chosen',
        () => document.getElementById('LabelMod4').classList.contains('bold'));
    await newGame(page);
    out.games = 1;
    const held = new Map();
    for (;;) {
      const [n, menu, prompt] = await page.evaluate(() => [window.tekervoTicks.length,
        !document.getElementById('Panel2').hidden, !document.getElementById('NewRaceLabel').hidden]);
      if (n >= TICKS) break;
      if (Date.now() > deadline)
        throw new Error(`expected ${TICKS} ticks by the bench's deadline; saw ${n}`);
      if (menu || prompt) {
        for (const key of held.values()) await page.keyboard.up(key);
        held.clear();
      }
      if (menu) {  // the game ended: another
        await newGame(page);
        out.games++;
        continue;
      }
      if (prompt) {
        await page.keyboard.press('Space');
        await until(page, 'the next round started', shown('NewRaceLabel'), false);
        continue;
      }
      const player = 1 + random(6), what = random(10);
      const key = KEYS[player][what < 8 ? what % 2 : 2];
      if (held.has(player)) {
        await page.keyboard.up(held.get(player));
        held.delete(player);
      } else if (what < 8) {
        await page.keyboard.down(key);
        held.set(player, key);
      } else {
        await page.keyboard.press(key);
      }
      await new Promise((r) => setTimeout(r, 20 + random(60)));
    }
  } finally {
    out.ticks = await page.evaluate(() => window.tekervoTicks).catch(() => out.ticks);
    await page.close().catch(() => {});
  }
}

// Runs one part of the bench; a part that fails says so and the others still run.
const failed = [];
async function part(name, run) {
  try {
    await run();
  } catch (e) {
    failed.push(name);
    console.error(`web_bench: ${name} failed: ${e.message}`);
  }
}

(async () => {
  const { browser, close } = await launch({ width, height });
  const starts = [], out = { ticks: [], games: 0 };
  try {
    await part('start-up', async () => {
      for (let i = 0; i < 5; i++) starts.push(await startup(browser));
    });
    await part('play', () => play(browser, out));
  } finally {
    await close();
  }
  const present = out.ticks.map(([s, e]) => (e - s) * 1000);
  const intervals = [];
  for (let i = 1; i < out.ticks.length; i++) {
    const d = out.ticks[i][0] - out.ticks[i - 1][0];
    if (d < 100) intervals.push(d);  // not across a round's end and countdown
  }
  const mean = intervals.length ? intervals.reduce((a, b) => a + b, 0) / intervals.length : NaN;
  const figures = {
    web_tick_present_us_p50: [percentile(present, 50), 'us'],
    web_tick_present_us_p99: [percentile(present, 99), 'us'],
    web_tick_interval_ms_mean: [mean, 'ms'],
    web_tick_interval_ms_p99: [percentile(intervals, 99), 'ms'],
    web_startup_ms: [percentile(starts, 50), 'ms'],
    web_page_kb: [fs.statSync(page_file).size / 1024, 'KiB'],
  };
  console.log(`\nBrowser summary (${out.ticks.length} ticks in ${out.games} games, ${starts.length} ` +
    `start-ups, chromium headless, ${width}x${height})`);
  const measured = (v) => typeof v === 'number' && Number.isFinite(v);
  for (const [name, [v, unit]] of Object.entries(figures))
    console.log(`${name}: ${measured(v) ? `${v.toFixed(unit === 'ms' ? 2 : 0)} ${unit}` :
      'not measured'}`);
  const budget = (name, v, lo, hi) => console.log(`budget_${name}: ${!measured(v) ?
    'MISSED (not measured)' : v >= lo && v <= hi ? 'ok' : 'MISSED'}`);
  budget('web_tick_present_us_p99_at_most_2000', figures.web_tick_present_us_p99[0], 0, 2000);
  budget('web_tick_interval_ms_mean_within_24.0_0.2', mean, 23.8, 24.2);
  budget('web_tick_interval_ms_p99_at_most_26', figures.web_tick_interval_ms_p99[0], 0, 26);
  if (failed.length) {
    console.log(`web_bench: failed parts: ${failed.join(', ')}`);
    process.exitCode = 1;
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
