// Online play in headless chromium on the loopback: two pages in a room of the real server,
// each in a chromium of its own, the network slowed by the tests' proxy.
//   online_key_to_screen_ms_p50 / _p90 / _p99 (and the presses they are of): a key on one page
//     until its effect (a player joining or leaving in the menu) is on the other page's screen,
//     with 0 and 50 ms round trip; and on the page that pressed it;
//   online_tick_interval_ms_mean / _p99: frames of a round, 50 ms round trip with 10 ms jitter;
//   phone_touch_to_screen_ms_p50 / _p99: a tap on a phone held as a controller (a row joined or
//     left in the menu) until the big screen shows it, with 0 and 50 ms round trip;
//   phone_controller_cpu_pct_4x_slow: the controller's main thread busy per second of play, its
//     chromium's CPU slowed four times as a phone's would be.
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

// A big screen that made the room and a phone (390 x 844, touch only) as its controller.
async function phoneRoom(server, delay) {
  const proxy = await startProxy({ target: server.port, delay });
  const url = `http://127.0.0.1:${proxy.port}/`;
  const a = await P.openPage(url + '?check');
  const code = await P.makeRoom(a);
  const b = await P.openPage(`${url}?check#${code}`, { width: 390, height: 844, touch: true });
  await b.page.tap('#asController');
  await P.until('the controller in the menu', () => b.page.evaluate(() =>
    document.getElementById('Pad').classList.contains('menu')));
  return { a, b, proxy };
}

const tap = async (p, [x, y]) => {
  await p.cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
  await p.cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
};
const centreOf = (p, id) => p.page.$eval('#' + id, (e) => {
  const b = e.getBoundingClientRect();
  return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];
});

async function touchToScreen(server, rtt) {
  const r = await phoneRoom(server, rtt / 2);
  await hold(3000);
  await r.a.page.evaluate(watch);
  await r.b.page.evaluate(() => {
    window.pressedAt = [];
    document.getElementById('Pad').addEventListener('pointerdown',
        (e) => window.pressedAt.push(performance.timeOrigin + e.timeStamp), true);
  });
  const row1 = await centreOf(r.b, 'PadRow1');
  for (let i = 0; i < SAMPLES; i++) {
    await tap(r.b, row1);  // joins row 1, then leaves it
    await P.until('the big screen to show it', () => r.a.page.evaluate((n) =>
      window.shownAt.length >= n, i + 1));
    // The phone offers the row again only once its own game has seen it left.
    await P.until('the phone to show it', () => r.b.page.evaluate((joined) =>
      document.getElementById('Active1').hidden !== joined, i % 2 === 0));
    await hold(60 + (i * 37) % 90);
  }
  const pressed = await r.b.page.evaluate(() => window.pressedAt);
  const shown = await r.a.page.evaluate(() => window.shownAt);
  const late = shown.slice(0, SAMPLES).map((t, i) => t - pressed[i]);
  figure(`phone_touch_to_screen_ms_p50_rtt${rtt}`, percentile(late, 50), 'ms');
  figure(`phone_touch_to_screen_ms_p99_rtt${rtt}`, percentile(late, 99), 'ms');
  await leave(r);
}

// Rounds of the wall-less mode, the phone playing row 1 and the big screen's Ctrl row 2; the
// phone's renderer's task time over the seconds of play.
async function controllerCpu(server) {
  const r = await phoneRoom(server, 0);
  await r.a.page.keyboard.press('F4');
  await tap(r.b, await centreOf(r.b, 'PadRow1'));
  await r.a.page.keyboard.press('ControlLeft');
  await P.waitShown(r.a, 'Active1');
  await P.waitShown(r.a, 'Active2');
  // Wall time of its tasks: a slowed thread's tasks take four times as long.
  await r.b.cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
  await r.b.cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
  const busy = async () => (await r.b.cdp.send('Performance.getMetrics')).metrics
      .find((m) => m.name === 'TaskDuration').value;
  const start = await centreOf(r.b, 'PadStart');
  await tap(r.b, start);
  await P.until('the round', async () => (await P.state(r.a, 1)).playing || { ok: false });
  const seconds = Number(process.env.TEKERVO_PHONE_CPU_S || 20);
  const t0 = Date.now(), b0 = await busy();
  while (Date.now() - t0 < seconds * 1000) {
    if (await P.shown(r.a, 'NewRaceLabel')) await tap(r.b, await centreOf(r.b, 'PadStart'));
    if (await P.shown(r.a, 'Panel2')) {  // the game ended: join again and start another
      await tap(r.b, await centreOf(r.b, 'PadRow1'));
      await r.a.page.keyboard.press('ControlLeft');
      await tap(r.b, await centreOf(r.b, 'PadStart'));
    }
    await hold(250);
  }
  const cpu = ((await busy()) - b0) / ((Date.now() - t0) / 1000) * 100;
  figure('phone_controller_cpu_pct_4x_slow', cpu, '%');
  await r.b.cdp.send('Emulation.setCPUThrottlingRate', { rate: 1 });
  await leave(r);
  return cpu;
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
  // TEKERVO_ONLINE_BENCH_PHONE_ONLY: the phone's figures alone.
  const phoneOnly = !!process.env.TEKERVO_ONLINE_BENCH_PHONE_ONLY;
  const p99rtt0 = phoneOnly ? 0 : await keyToScreen(server, 0);
  const p99rtt50 = phoneOnly ? 0 : await keyToScreen(server, 50);
  const ticks = phoneOnly ? { mean: 24, p99: 0 } : await tickInterval(server);
  await touchToScreen(server, 0);
  await touchToScreen(server, 50);
  const phoneCpu = await controllerCpu(server);
  await P.stop(server.proc);
  await P.stopAll();
  console.log('\nSummary');
  for (const [name, value, unit] of figures) console.log(`${name}: ${value.toFixed(1)} ${unit}`.trim());
  const budget = (name, ok) => console.log(`budget_${name}: ${ok ? 'ok' : 'MISSED'}`);
  if (!phoneOnly) {
    budget('online_key_to_screen_ms_p99_rtt0', p99rtt0 <= 30);
    budget('online_key_to_screen_ms_p99_rtt50', p99rtt50 <= 80);
    budget('online_tick_interval_ms_mean', Math.abs(ticks.mean - 24) <= 0.3);
    budget('online_tick_interval_ms_p99', ticks.p99 <= 30);
  }
  budget('phone_controller_cpu_pct_4x_slow', phoneCpu <= 25);
})().catch(async (e) => {
  console.error(e);
  await P.stopAll();
  process.exit(1);
});
