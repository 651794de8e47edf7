// The page in headless chromium at 1920x1080: seven players steer at random (seeded) and fire
// now and then, through the browser's own input. Prints `name: value unit` lines and the
// budgets; a missed budget is reported, never a failure.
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
    const poll = () => requestAnimationFrame(shown() ? done : poll);
    poll();
  }));
  await page.close();
  return ms;
}

async function play(browser) {
  const { page } = await open(browser, '?bench&seed=99', { width, height });
  await page.keyboard.press('Enter');
  await page.waitForSelector('#Form1:not([hidden])');
  for (let i = 1; i <= 6; i++) await page.keyboard.press(KEYS[i][0]);
  await page.mouse.click(900, 600);
  await page.keyboard.press('F4');  // no walls: rounds last longer
  await page.keyboard.press('Space');
  const held = new Map();
  for (;;) {
    const n = await page.evaluate(() => window.tekervoTicks.length);
    if (n >= TICKS) break;
    if (await page.$eval('#Panel2', (e) => !e.hidden)) break;  // game over
    if (await page.$eval('#NewRaceLabel', (e) => !e.hidden)) await page.keyboard.press('Space');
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
  const ticks = await page.evaluate(() => window.tekervoTicks);
  await page.close();
  return ticks;
}

(async () => {
  const { browser, close } = await launch({ width, height });
  try {
    const starts = [];
    for (let i = 0; i < 5; i++) starts.push(await startup(browser));
    const ticks = await play(browser);
    const present = ticks.map(([s, e]) => (e - s) * 1000);
    const intervals = [];
    for (let i = 1; i < ticks.length; i++) {
      const d = ticks[i][0] - ticks[i - 1][0];
      if (d < 100) intervals.push(d);  // not across a round's end and countdown
    }
    const mean = intervals.reduce((a, b) => a + b, 0) / intervals.length;
    const figures = {
      web_tick_present_us_p50: [percentile(present, 50), 'us'],
      web_tick_present_us_p99: [percentile(present, 99), 'us'],
      web_tick_interval_ms_mean: [mean, 'ms'],
      web_tick_interval_ms_p99: [percentile(intervals, 99), 'ms'],
      web_startup_ms: [percentile(starts, 50), 'ms'],
      web_page_kb: [fs.statSync(page_file).size / 1024, 'KiB'],
    };
    console.log(`\nBrowser summary (${ticks.length} ticks, chromium headless, ${width}x${height})`);
    for (const [name, [v, unit]] of Object.entries(figures))
      console.log(`${name}: ${v.toFixed(unit === 'ms' ? 2 : 0)} ${unit}`);
    const budget = (name, v, lo, hi) =>
      console.log(`budget_${name}: ${v >= lo && v <= hi ? 'ok' : 'MISSED'}`);
    budget('web_tick_present_us_p99_at_most_2000', figures.web_tick_present_us_p99[0], 0, 2000);
    budget('web_tick_interval_ms_mean_within_24.0_0.2', mean, 23.8, 24.2);
    budget('web_tick_interval_ms_p99_at_most_26', figures.web_tick_interval_ms_p99[0], 0, 26);
  } finally {
    await close();
  }
})();
