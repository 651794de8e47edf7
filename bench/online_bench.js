// Online play in headless chromium on the loopback: two pages in a room of the real server,
// each in a chromium of its own, the network slowed by the tests' proxy.
//   online_key_to_screen_ms_p50 / _p90 / _p99 (and the presses they are of): a key on one page
//     until its effect (a player joining or leaving in the menu) is on the other page's screen,
//     with 0 and 50 ms round trip; and on the page that pressed it;
//   online_tick_interval_ms_mean / _p99: frames of a round, 50 ms round trip with 10 ms jitter.
// Prints `name: value unit` lines and the budgets; a missed budget is reported, never a failure.
'use strict';
const path = require('path');
const P = require('../tests/online/peers');
const { startProxy } = require('../tests/online/proxy');

const SAMPLES = Number(process.env.TEKERVO_ONLINE_BENCH_SAMPLES || 200);
const TICKS = Number(process.env.TEKERVO_ONLINE_BENCH_TICKS || 2000);
const percentile = (values, p) => {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
};
const mean = (v) => v.reduce((a, b) => a + b, 0) / v.length;
const hold = (ms) => new Promise((r) => setTimeout(r, ms));
const figures = [];
const figure = (name, value, unit) => figures.push([name, value, unit]);

// Player 1's "Aktív" watched on a page: when its visibility changes, the next animation frame
// puts it on the screen. Times are the machine's clock, shared by both chromiums.
const watch = () => {
  window.shownAt = [];
  window.pressedAt = [];
  window.addEventListener('keydown', (e) => window.pressedAt.push(performance.timeOrigin + e.timeStamp), true);
  new MutationObserver(() => requestAnimationFrame(() =>
    window.shownAt.push(performance.timeOrigin + performance.now())))
      .observe(document.getElementById('Active1'), { attributes: true, attributeFilter: ['hidden'] });
};

async function room(server, delay, jitter) {
  const proxy = await startProxy({ target: server.port, delay, jitter });
  const url = `http://127.0.0.1:${proxy.port}/`;
  const a = await P.openPage(url + '?check');
  const code = await P.makeRoom(a);
  const b = await P.openPage(`${url}?check#${code}`);
  await P.joinRoom(b);
  return { a, b, proxy };
}

async function leave({ a, b, proxy }) {
  await P.closePage(a);
  await P.closePage(b);
  await proxy.close();
}

async function keyToScreen(server, rtt) {
  const r = await room(server, rtt / 2, 0);
  // The first seconds of a page are slower (the browser still compiles the game's code
  // further); the figures are of a game under way.
  await hold(3000);
  for (const p of [r.a, r.b]) await p.page.evaluate(watch);
  for (let i = 0; i < SAMPLES; i++) {
    // Join and leave in turn; a gap of its own each time, so that presses fall anywhere
    // between the server's steps.
    await r.a.page.keyboard.press(i % 2 ? 'KeyQ' : 'Digit1');
    await P.until('the other page to show it', () => r.b.page.evaluate((n) =>
      window.shownAt.length >= n, i + 1));
    await hold(60 + (i * 37) % 90);
  }
  const get = (p) => p.page.evaluate(() => [window.pressedAt, window.shownAt]);
  const [pressed] = await get(r.a);
  const [, other] = await get(r.b);
  const [, own] = await get(r.a);
  const late = (shown) => shown.slice(0, SAMPLES).map((t, i) => t - pressed[i]);
  figure(`online_key_to_screen_ms_p50_rtt${rtt}`, percentile(late(other), 50), 'ms');
  figure(`online_key_to_screen_ms_p90_rtt${rtt}`, percentile(late(other), 90), 'ms');
  figure(`online_key_to_screen_ms_p99_rtt${rtt}`, percentile(late(other), 99), 'ms');
  figure(`online_key_to_screen_samples_rtt${rtt}`, late(other).length, '');
  figure(`online_own_key_to_screen_ms_p50_rtt${rtt}`, percentile(late(own), 50), 'ms');
  figure(`online_own_key_to_screen_ms_p99_rtt${rtt}`, percentile(late(own), 99), 'ms');
  await leave(r);
  return percentile(late(other), 99);
}

// A round in the wall-less mode, watched on the joining page: the wall-clock gaps between
// frames one tick apart.
async function tickInterval(server) {
  const r = await room(server, 25, 10);
  await r.a.page.keyboard.press('F4');
  await r.a.page.keyboard.press('Digit1');
  await r.b.page.keyboard.press('ControlLeft');
  await P.waitShown(r.a, 'Active2');
  await r.b.page.keyboard.press('Space');
  await P.until('the round', async () => (await P.state(r.b, 1)).playing || { ok: false });
  // Round after round, until enough ticks have been seen.
  const deadline = Date.now() + 60000;
  while (Date.now() < deadline &&
      await r.b.page.evaluate(() => window.tekervoFrames.length) < TICKS) {
    if (await P.shown(r.b, 'NewRaceLabel')) await r.b.page.keyboard.press('Space');
    if (await P.shown(r.b, 'Panel2')) {  // the game ended: join again and start another
      await r.a.page.keyboard.press('Digit1');
      await r.b.page.keyboard.press('ControlLeft');
      await r.b.page.keyboard.press('Space');
    }
    await hold(250);
  }
  const frames = await r.b.page.evaluate(() => window.tekervoFrames.slice());
  const gaps = [];
  for (let i = 1; i < frames.length; i++)
    if (frames[i][0] - frames[i - 1][0] === 24) gaps.push(frames[i][2] - frames[i - 1][2]);
  figure('online_tick_interval_ms_mean', mean(gaps), 'ms');
  figure('online_tick_interval_ms_p99', percentile(gaps, 99), 'ms');
  figure('online_ticks_measured', gaps.length, '');
  await leave(r);
  return { mean: mean(gaps), p99: percentile(gaps, 99) };
}

(async () => {
  const server = await P.startServer();
  const p99rtt0 = await keyToScreen(server, 0);
  const p99rtt50 = await keyToScreen(server, 50);
  const ticks = await tickInterval(server);
  await P.stop(server.proc);
  await P.stopAll();
  console.log('\nSummary');
  for (const [name, value, unit] of figures) console.log(`${name}: ${value.toFixed(1)} ${unit}`.trim());
  const budget = (name, ok) => console.log(`budget_${name}: ${ok ? 'ok' : 'MISSED'}`);
  budget('online_key_to_screen_ms_p99_rtt0', p99rtt0 <= 30);
  budget('online_key_to_screen_ms_p99_rtt50', p99rtt50 <= 80);
  budget('online_tick_interval_ms_mean', Math.abs(ticks.mean - 24) <= 0.3);
  budget('online_tick_interval_ms_p99', ticks.p99 <= 30);
})().catch(async (e) => {
  console.error(e);
  await P.stopAll();
  process.exit(1);
});
