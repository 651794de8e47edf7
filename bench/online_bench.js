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
//   phone_longest_task_ms: the longest task on the phone's main thread in each phone part.
//   phone_resume_ms: a phone's page closed and opened again from the room's link in the same
//     browser, from the opening until its row's key acts on the big screen again (goal at most
//     3 s); phone_thaw_resume_ms: the phone's page frozen for 10 s, from the thaw until its row's
//     key acts again (goal at most 1 s). Both in the menu (see phoneResume).
// Prints `name: value unit` lines and the budgets; a missed budget is reported, never a failure.
// Every wait is bounded and, when it runs out, says what it waited for, what it expected and what
// it saw: a page that stops answering is named, with what happened to it (a crash, a dialog, a
// navigation). A part that fails so prints the figures it has; the other parts still run, and
// the bench ends non-zero.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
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
const measured = (v) => typeof v === 'number' && Number.isFinite(v);
const valueOf = (name) => (figures.find(([n]) => n === name) || [])[1];
// Processes started here rather than by the tests' helpers: stopped here.
const own = new Set(), ownDirs = new Set();
// What a page may take to answer one call; puppeteer's own limit is three minutes.
const ANSWER_MS = Number(process.env.TEKERVO_ONLINE_BENCH_ANSWER_MS || 20000);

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

// Resolves as `promise` does, or with `otherwise` after `ms`.
function within(ms, promise, otherwise) {
  let timer;
  return Promise.race([promise, new Promise((resolve) => {
    timer = setTimeout(() => resolve(otherwise), ms);
  })]).finally(() => clearTimeout(timer));
}

// Where a page that does not answer is: the debugger interrupts a script that runs on; a main
// thread that waits outside any script pauses nowhere.
async function stuckWhere(p) {
  let cdp;
  try {
    cdp = await within(5000, p.page.createCDPSession(), null);
    if (!cdp) return 'no DevTools session to it';
    const paused = new Promise((resolve) => cdp.once('Debugger.paused', resolve));
    await within(5000, cdp.send('Debugger.enable'), null);
    await within(5000, cdp.send('Debugger.pause'), null);
    const at = await within(5000, paused, null);
    if (!at) return 'in no script (the debugger could not pause it)';
    const frames = at.callFrames.slice(0, 12).map((f) =>
      `${f.functionName || '(anonymous)'}:${f.location.lineNumber + 1}`);
    await within(5000, cdp.send('Debugger.resume'), null);
    // A script may still be answered when the DOM's calls are not.
    const script = await within(5000, p.page.evaluate(() =>
      `longest task ${window.longestTask} ms, ${document.hidden ? 'hidden' : 'shown'}`), 'none');
    return `in a script: ${frames.join(' < ')}; a script's answer: ${script}`;
  } catch (e) {
    return `unknown (${e.message})`;
  } finally {
    if (cdp) cdp.detach().catch(() => {});
  }
}

// A page's answer to `call` (a puppeteer call on it), or a failure that names the page, what was
// asked, what became of the page meanwhile and where it is stuck.
async function answer(p, what, call) {
  const late = {};
  const got = await within(ANSWER_MS, call(), late);
  if (got !== late) return got;
  throw new Error(`expected ${p.name} to answer ${what} within ${ANSWER_MS} ms; saw no answer; ` +
    `of the page: ${p.events.join('; ') || 'no event'}; its main thread: ${await stuckWhere(p)}`);
}

// A page of the bench under a name, with what happens to it kept for the failures, and its
// main thread's longest task from now on.
async function named(p, name) {
  p.name = name;
  p.events = [];
  const note = (text) => p.events.push(`${text} at ${new Date().toISOString().slice(11, 23)}`);
  p.page.on('error', (e) => note(`crashed (${e.message})`));
  p.page.on('pageerror', (e) => note(`script error (${e.message})`));
  p.page.on('close', () => note('closed'));
  p.page.on('framenavigated', (f) => {
    if (f === p.page.mainFrame()) note(`navigated to ${f.url()}`);
  });
  p.page.on('dialog', (d) => {
    note(`${d.type()} dialog "${d.message()}"`);
    d.dismiss().catch(() => {});
  });
  await answer(p, 'the long task watch', () => p.page.evaluate(() => {
    window.longestTask = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries())
        window.longestTask = Math.max(window.longestTask, e.duration);
    }).observe({ type: 'longtask' });
  }));
  return p;
}

// Waits for `check` on page p (a function of the page, with `arg`), each look bounded.
const untilOn = (p, what, check, arg) => P.until(`${what} on ${p.name}`, () =>
  answer(p, `a look for ${what}`, () => p.page.evaluate(check, arg)));
const shownOn = (p, id) => answer(p, `whether #${id} is shown`, () =>
  p.page.evaluate((i) => !document.getElementById(i).hidden, id));
const longest = (p) => answer(p, 'its longest task', () =>
  p.page.evaluate(() => window.longestTask));

// A `?check` page that joined a room, once the room's game is there: a key pressed before is
// the page's own (its menu is shown before the start, and taken from the room only once caught
// up), and never reaches the room.
const inRoom = (p) => untilOn(p, 'the room\'s game', () =>
  !document.getElementById('Form1').hidden && !document.getElementById('Panel2').hidden &&
      window.tekervoRoomTime() >= 0);

// Rooms whose pages are open: a part that fails closes them.
const rooms = new Set();

// Page a makes the room on `server`, page b joins it on `other` (another server of a cluster,
// through a proxy of its own) or on the same.
async function room(server, delay, jitter, other = server) {
  const r = { proxy: await startProxy({ target: server.port, delay, jitter }) };
  rooms.add(r);
  const url = `http://127.0.0.1:${r.proxy.port}/`;
  if (other !== server) r.proxyB = await startProxy({ target: other.port, delay, jitter });
  const urlB = r.proxyB ? `http://127.0.0.1:${r.proxyB.port}/` : url;
  const a = r.a = await named(await P.openPage(url + '?check'), 'page a');
  const code = await answer(a, 'making a room', () => P.makeRoom(a));
  const b = r.b = await named(await P.openPage(`${urlB}?check#${code}`), 'page b');
  await answer(b, 'joining the room', () => P.joinRoom(b));
  await inRoom(b);
  return r;
}

async function leave(r) {
  rooms.delete(r);
  for (const p of [r.a, r.b]) if (p) await P.closePage(p);
  for (const proxy of [r.proxy, r.proxyB]) if (proxy) await proxy.close();
}

// Runs the bench's part `name`; one that fails says what it expected and saw, its rooms are
// left, and the next part runs.
const failed = [];
async function part(name, run) {
  try {
    return await run();
  } catch (e) {
    failed.push(name);
    console.error(`online_bench: ${name} failed: ${e.message}`);
    for (const r of [...rooms]) await leave(r).catch(() => {});
    return null;
  }
}

// Runs the sampling `loop`; a failure in it still leaves the samples taken to `finish`, and is
// raised after.
async function sampling(loop, finish) {
  let error = null;
  try {
    await loop();
  } catch (e) {
    error = e;
  }
  await finish();
  if (error) throw error;
}

// A big screen that made the room and a phone (390 x 844, touch only) as its controller. Both
// as players open them, without the tests' checks: those hash every frame (3.3 MB of field) and
// read the big screen's canvas back, more than a phone slowed four times keeps up with on a busy
// machine; behind, it catches up in long tasks and answers DevTools only between them.
async function phoneRoom(server, delay) {
  const r = { proxy: await startProxy({ target: server.port, delay }) };
  rooms.add(r);
  const url = `http://127.0.0.1:${r.proxy.port}/`;
  const a = r.a = await named(await P.openPage(url), 'the big screen');
  const code = await answer(a, 'making a room', () => P.makeRoom(a));
  r.link = `${url}#${code}`;
  const b = r.b = await named(await P.openPage(r.link,
      { width: 390, height: 844, touch: true }), 'the phone');
  await answer(b, 'a tap on its controller choice', () => b.page.tap('#asController'));
  await untilOn(b, 'the controller in the menu', () =>
    document.getElementById('Pad').classList.contains('menu'));
  return r;
}

const tap = (p, [x, y], what) => answer(p, `a tap on ${what}`, async () => {
  await p.cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
  await p.cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
});
// Where the phone shows #id, found from the page's own script: no DevTools node handles.
const centreOf = (p, id) => answer(p, `where #${id} is`, () => p.page.evaluate((i) => {
  const b = document.getElementById(i).getBoundingClientRect();
  return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];
}, id));
const tapOn = async (p, id) => tap(p, await centreOf(p, id), '#' + id);

async function touchToScreen(server, rtt) {
  const r = await phoneRoom(server, rtt / 2);
  await hold(3000);
  await answer(r.a, 'the watch', () => r.a.page.evaluate(watch));
  await answer(r.b, 'the watch', () => r.b.page.evaluate(() => {
    window.pressedAt = [];
    document.getElementById('Pad').addEventListener('pointerdown',
        (e) => window.pressedAt.push(performance.timeOrigin + e.timeStamp), true);
  }));
  const row1 = await centreOf(r.b, 'PadRow1');
  let taps = 0;
  await sampling(async () => {
    for (; taps < SAMPLES; taps++) {
      const i = taps;
      await tap(r.b, row1, 'row 1');  // joins row 1, then leaves it
      await untilOn(r.a, `tap ${i + 1} shown`, (n) => window.shownAt.length >= n, i + 1);
      // The phone offers the row again only once its own game has seen it left.
      await untilOn(r.b, `row 1 ${i % 2 ? 'left' : 'joined'}`, (joined) =>
        document.getElementById('Active1').hidden !== joined, i % 2 === 0);
      await hold(60 + (i * 37) % 90);
    }
  }, async () => {
    const pressed = await answer(r.b, 'its taps', () => r.b.page.evaluate(() => window.pressedAt));
    const shown = await answer(r.a, 'its frames', () => r.a.page.evaluate(() => window.shownAt));
    const late = shown.slice(0, taps).map((t, i) => t - pressed[i]);
    figure(`phone_touch_to_screen_ms_p50_rtt${rtt}`, percentile(late, 50), 'ms');
    figure(`phone_touch_to_screen_ms_p99_rtt${rtt}`, percentile(late, 99), 'ms');
    figure(`phone_longest_task_ms_touch_rtt${rtt}`, await longest(r.b), 'ms');
  });
  await leave(r);
}

// Rounds of the wall-less mode, the phone playing row 1 and the big screen's Ctrl row 2; the
// phone's renderer's task time over the seconds of play.
async function controllerCpu(server) {
  const r = await phoneRoom(server, 0);
  const key = (k) => answer(r.a, `the key ${k}`, () => r.a.page.keyboard.press(k));
  const shown = (id) => untilOn(r.a, `#${id} shown`, (i) => !document.getElementById(i).hidden, id);
  await key('F4');
  await tapOn(r.b, 'PadRow1');
  await key('ControlLeft');
  await shown('Active1');
  await shown('Active2');
  // Wall time of its tasks: a slowed thread's tasks take four times as long.
  const send = (what, method, params) => answer(r.b, what, () => r.b.cdp.send(method, params));
  await send('the metrics switched on', 'Performance.enable', { timeDomain: 'timeTicks' });
  await send('the slowing', 'Emulation.setCPUThrottlingRate', { rate: 4 });
  const busy = async () => (await send('its metrics', 'Performance.getMetrics')).metrics
      .find((m) => m.name === 'TaskDuration').value;
  await tapOn(r.b, 'PadStart');
  await untilOn(r.b, 'its player in the round', () =>
    document.getElementById('PadMoving').textContent === 'mozog');
  const seconds = Number(process.env.TEKERVO_PHONE_CPU_S || 20);
  const t0 = Date.now(), b0 = await busy();
  while (Date.now() - t0 < seconds * 1000) {
    if (await shownOn(r.a, 'NewRaceLabel')) await tapOn(r.b, 'PadStart');
    if (await shownOn(r.a, 'Panel2')) {  // the game ended: join again and start another
      await tapOn(r.b, 'PadRow1');
      await key('ControlLeft');
      await tapOn(r.b, 'PadStart');
    }
    await hold(250);
  }
  const cpu = ((await busy()) - b0) / ((Date.now() - t0) / 1000) * 100;
  figure('phone_controller_cpu_pct_4x_slow', cpu, '%');
  figure('phone_longest_task_ms_4x_slow', await longest(r.b), 'ms');
  await send('the slowing ended', 'Emulation.setCPUThrottlingRate', { rate: 1 });
  await leave(r);
}

// Keys pressed on one page until the other page shows them. With `other` (a second server of a
// cluster), the room is made on `server` and the keys are pressed on the page on `other`: a key
// goes through NATS to the room's holder and its step back through JetStream.
async function keyToScreen(server, rtt, other) {
  const r = await room(server, rtt / 2, 0, other);
  const [presser, watcher] = other ? [r.b, r.a] : [r.a, r.b];
  // The first seconds of a page are slower (the browser still compiles the game's code
  // further); the figures are of a game under way.
  await hold(3000);
  for (const p of [r.a, r.b]) await answer(p, 'the watch', () => p.page.evaluate(watch));
  let presses = 0;
  const name = other ? 'cluster_key_to_screen_ms' : 'online_key_to_screen_ms';
  const ownName = other ? 'cluster_own_key_to_screen_ms' : 'online_own_key_to_screen_ms';
  await sampling(async () => {
    for (; presses < SAMPLES; presses++) {
      const i = presses;
      // Join and leave in turn; a gap of its own each time, so that presses fall anywhere
      // between the server's steps.
      const key = i % 2 ? 'KeyQ' : 'Digit1';
      await answer(presser, `the key ${key}`, () => presser.page.keyboard.press(key));
      await untilOn(watcher, `press ${i + 1} shown`, (n) => window.shownAt.length >= n, i + 1);
      await hold(60 + (i * 37) % 90);
    }
  }, async () => {
    const get = (p) => answer(p, 'its presses and frames', () =>
      p.page.evaluate(() => [window.pressedAt, window.shownAt]));
    const [pressed] = await get(presser);
    const [, seen] = await get(watcher);
    const [, own] = await get(presser);
    const late = (shown) => shown.slice(0, presses).map((t, i) => t - pressed[i]);
    figure(`${name}_p50_rtt${rtt}`, percentile(late(seen), 50), 'ms');
    figure(`${name}_p90_rtt${rtt}`, percentile(late(seen), 90), 'ms');
    figure(`${name}_p99_rtt${rtt}`, percentile(late(seen), 99), 'ms');
    figure(`${name.replace('_ms', '')}_samples_rtt${rtt}`, late(seen).length, '');
    figure(`${ownName}_p50_rtt${rtt}`, percentile(late(own), 50), 'ms');
    figure(`${ownName}_p99_rtt${rtt}`, percentile(late(own), 99), 'ms');
  });
  await leave(r);
}

// A round in the wall-less mode, watched on the joining page: the wall-clock gaps between
// frames one tick apart.
async function tickInterval(server) {
  const r = await room(server, 25, 10);
  const key = (p, k) => answer(p, `the key ${k}`, () => p.page.keyboard.press(k));
  await key(r.a, 'F4');
  await key(r.a, 'Digit1');
  await key(r.b, 'ControlLeft');
  await untilOn(r.a, 'player 2 joined', () => !document.getElementById('Active2').hidden);
  await key(r.b, 'Space');
  await P.until('the round on page b', async () =>
    (await answer(r.b, 'its state', () => P.state(r.b, 1))).playing || { ok: false });
  // Round after round, until enough ticks have been seen or the time is up.
  const deadline = Date.now() + Math.max(60000, TICKS * 24 * 3);
  const seen = () => answer(r.b, 'its frames', () =>
    r.b.page.evaluate(() => window.tekervoFrames.length));
  while (Date.now() < deadline && await seen() < TICKS) {
    if (await shownOn(r.b, 'NewRaceLabel')) await key(r.b, 'Space');
    if (await shownOn(r.b, 'Panel2')) {  // the game ended: join again and start another
      await key(r.a, 'Digit1');
      await key(r.b, 'ControlLeft');
      await key(r.b, 'Space');
    }
    await hold(250);
  }
  const frames = await answer(r.b, 'its frames', () =>
    r.b.page.evaluate(() => window.tekervoFrames.slice()));
  const gaps = [];
  for (let i = 1; i < frames.length; i++)
    if (frames[i][0] - frames[i - 1][0] === 24) gaps.push(frames[i][2] - frames[i - 1][2]);
  figure('online_tick_interval_ms_mean', mean(gaps), 'ms');
  figure('online_tick_interval_ms_p99', percentile(gaps, 99), 'ms');
  figure('online_ticks_measured', gaps.length, '');
  if (frames.length < TICKS)
    console.error(`online_bench: tick interval: expected ${TICKS} frames; saw ${frames.length}`);
  await leave(r);
}

// A nats-server with JetStream on the loopback, its store in a folder of its own.
async function startNats() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tekervo-bench-nats-'));
  ownDirs.add(dir);
  const proc = spawn('/usr/sbin/nats-server', ['-a', '127.0.0.1', '-p', '-1', '-js', '-sd', dir],
      { stdio: ['ignore', 'pipe', 'pipe'] });
  own.add(proc);
  proc.on('exit', () => own.delete(proc));
  const nats = { proc, dir, log: '' };
  for (const stream of [proc.stdout, proc.stderr]) stream.on('data', (d) => { nats.log += d; });
  await P.until('nats-server to say it is ready', () => {
    const m = /Listening for client connections on 127\.0\.0\.1:(\d+)/.exec(nats.log);
    if (m && nats.log.includes('Server is ready')) return (nats.url = `nats://127.0.0.1:${m[1]}`);
    return { ok: false, log: nats.log, exit: proc.exitCode };
  });
  return nats;
}

async function stopNats(nats) {
  await P.stop(nats.proc);
  fs.rmSync(nats.dir, { recursive: true, force: true });
  ownDirs.delete(nats.dir);
}

// A server of the cluster, once it says it can hold rooms.
async function clusterServer(nats) {
  const server = await P.startServer(['--nats', nats.url]);
  await P.until('a server of the cluster to say "NATS: streams ready"', () =>
    server.log.includes('NATS: streams ready') || { ok: false, log: server.log });
  return server;
}

// A load balancer of the simplest kind on the loopback: each connection goes to the first of
// `ports` that takes it, so that a page comes back through it to another server once its own is
// gone.
function balancer(ports) {
  const sockets = new Set();
  const keep = (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  };
  const server = net.createServer((client) => {
    keep(client);
    client.pause();
    client.on('error', () => client.destroy());
    const attempt = (i) => {
      if (client.destroyed) return;
      if (i >= ports.length) return client.destroy();
      const upstream = net.connect(ports[i], '127.0.0.1');
      keep(upstream);
      upstream.once('error', () => attempt(i + 1));
      upstream.once('connect', () => {
        upstream.removeAllListeners('error');
        upstream.on('error', () => client.destroy());
        client.on('close', () => upstream.destroy());
        upstream.on('close', () => client.destroy());
        client.pipe(upstream);
        upstream.pipe(client);
        client.resume();
      });
    };
    attempt(0);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((r) => server.close(r));
    },
  })));
}

// Two pages in a round of the wall-less mode, the room made on server a and page b on server b,
// each behind a balancer that falls back to the other server; `kill -9` of server a; for each
// page, from the kill until its room time moves on past where it stood at the kill.
async function failover(a, b) {
  const ba = await balancer([a.port, b.port]), bb = await balancer([b.port, a.port]);
  const r = { proxy: ba, proxyB: bb };
  rooms.add(r);
  const pa = r.a = await named(await P.openPage(`http://127.0.0.1:${ba.port}/?check`), 'page a');
  const code = await answer(pa, 'making a room', () => P.makeRoom(pa));
  const pb = r.b = await named(await P.openPage(`http://127.0.0.1:${bb.port}/?check#${code}`),
      'page b');
  await answer(pb, 'joining the room', () => P.joinRoom(pb));
  await inRoom(pb);
  const key = (p, k) => answer(p, `the key ${k}`, () => p.page.keyboard.press(k));
  await key(pa, 'F4');
  await key(pa, 'Digit1');
  await key(pb, 'ControlLeft');
  await untilOn(pa, 'player 2 joined', () => !document.getElementById('Active2').hidden);
  await key(pb, 'Space');
  await P.until('the round on page b', async () =>
    (await answer(pb, 'its state', () => P.state(pb, 1))).playing || { ok: false });
  await hold(3000);
  const time = (p) => answer(p, 'its room time', () => P.played(p));
  const killed = Date.now();
  a.proc.kill('SIGKILL');
  const peers = [pa, pb];
  // A page plays on through the steps it already had (its buffer) and then stands: where it
  // stands is where it stood once its room time has not moved for 150 ms.
  const stood = await Promise.all(peers.map(async (p) => {
    let last = await time(p), since = Date.now();
    await P.until(`${p.name} standing after the kill`, async () => {
      const t = await time(p);
      if (t !== last) [last, since] = [t, Date.now()];
      return Date.now() - since >= 150 || { ok: false, t };
    }, { timeout: 30000, every: 10 });
    return last;
  }));
  const back = await Promise.all(peers.map(async (p, i) => {
    let reconnecting = false;
    await P.until(`${p.name} playing on after the kill (room time past ${stood[i]})`,
        async () => {
          if ((await answer(p, 'its status', () => P.status(p))).startsWith('Megszakadt'))
            reconnecting = true;
          const t = await time(p);
          return t > stood[i] || { ok: false, t, status: await P.status(p) };
        }, { timeout: 30000, every: 10 });
    return { ms: Date.now() - killed, reconnecting };
  }));
  // And it goes on: two more seconds of room time on every page.
  await Promise.all(peers.map((p, i) => P.until(`${p.name} playing on to room time ${
    stood[i] + 2000}`, async () => (await time(p)) >= stood[i] + 2000 || { ok: false,
    t: await time(p) }, { timeout: 30000 })));
  figure('cluster_failover_ms', Math.max(...back.map((x) => x.ms)), 'ms');
  back.forEach((x, i) => {
    const page = peers[i].name.replace(' ', '_');
    figure(`cluster_failover_ms_${page}`, x.ms, 'ms');
    // Whether any look found the page's status line saying it was reconnecting (1) or not (0).
    figure(`cluster_failover_reconnecting_shown_${page}`, x.reconnecting ? 1 : 0, '');
  });
  await leave(r);
}

// Milliseconds from `since` until the phone's row-1 key `key` (Digit1 joins the row, KeyQ
// leaves it, in the menu) acts on the big screen: pressed again and again, as a thumb keeps
// pressing, since a press while the phone is not yet back never reaches the room.
async function actsAgain(r, since, key, joined) {
  for (let tries = 0; tries < 1200; tries++) {
    await answer(r.b, `its key ${key}`, () => r.b.page.keyboard.press(key));
    for (let look = 0; look < 4; look++) {
      if (await shownOn(r.a, 'Active1') === joined) return Date.now() - since;
      await hold(10);
    }
  }
  throw new Error(`expected the phone's ${key} to ${joined ? 'join' : 'leave'} row 1`);
}

// A phone closed and opened again from the link, then frozen for 10 s. All of it in the menu,
// where what the big screen shows of the phone's row stays whatever time passes (a round's
// lines would crash meanwhile, a game's end would show its scores): its row's keys, as the
// page's keyboard sends them, leave and join its row.
async function phoneResume(server) {
  const r = await phoneRoom(server, 0);
  const shown = (id, on) => untilOn(r.a, `#${id} ${on ? 'shown' : 'hidden'}`,
      ([i, o]) => document.getElementById(i).hidden !== o, [id, on]);
  await tapOn(r.b, 'PadRow1');
  await shown('Active1', true);
  await hold(1000);

  const { browser } = r.b.chrome;
  await answer(r.b, 'its closing', () => r.b.page.close());
  await P.until('the phone away on the server', () => /went away/.test(server.log));
  const opened = Date.now();
  const page = await browser.newPage();
  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true,
    deviceScaleFactor: 2 });
  const cdp = await page.createCDPSession();
  await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
  r.b = await named({ page, chrome: r.b.chrome, cdp }, 'the phone opened again');
  await answer(r.b, 'opening the link', () => page.goto(r.link));
  await answer(r.b, 'its start', () => page.waitForSelector('html[data-ready="1"]'));
  await answer(r.b, 'a tap on its controller choice', () => page.tap('#asController'));
  figure('phone_resume_ms', await actsAgain(r, opened, 'KeyQ', false), 'ms');

  await cdp.send('Page.setWebLifecycleState', { state: 'frozen' });
  await hold(10000);
  const thawed = Date.now();
  await cdp.send('Page.setWebLifecycleState', { state: 'active' });
  figure('phone_thaw_resume_ms', await actsAgain(r, thawed, 'Digit1', true), 'ms');
  await leave(r);
}

(async () => {
  // TEKERVO_ONLINE_BENCH_PHONE_ONLY: the phone's figures alone; _CLUSTER_ONLY: the key at 0 ms
  // round trip on one server and the cluster's figures.
  const phoneOnly = !!process.env.TEKERVO_ONLINE_BENCH_PHONE_ONLY;
  const clusterOnly = !!process.env.TEKERVO_ONLINE_BENCH_CLUSTER_ONLY;
  const server = await P.startServer();
  if (!phoneOnly) await part('key to screen, 0 ms', () => keyToScreen(server, 0));
  if (!phoneOnly && !clusterOnly) {
    await part('key to screen, 50 ms', () => keyToScreen(server, 50));
    await part('tick interval', () => tickInterval(server));
  }
  if (!clusterOnly) {
    await part('touch to screen, 0 ms', () => touchToScreen(server, 0));
    await part('touch to screen, 50 ms', () => touchToScreen(server, 50));
    await part('controller CPU', () => controllerCpu(server));
    // A server of its own, whose log of a peer going away is not yet held back for the lines
    // the parts before caused.
    await part('phone resume', async () => {
      const own = await P.startServer();
      try {
        await phoneResume(own);
      } finally {
        await P.stop(own.proc);
      }
    });
  }
  await P.stop(server.proc);
  if (!phoneOnly) {
    // Two servers sharing their rooms through one nats-server.
    await part('cluster', async () => {
      const nats = await startNats();
      try {
        const a = await clusterServer(nats), b = await clusterServer(nats);
        await part('cluster key to screen', () => keyToScreen(a, 0, b));
        for (const q of ['p50', 'p99']) {
          const ratio = valueOf(`cluster_key_to_screen_ms_${q}_rtt0`) /
              valueOf(`online_key_to_screen_ms_${q}_rtt0`);
          figure(`cluster_key_to_screen_ms_${q}_ratio`, ratio, 'x');
        }
        await part('failover', () => failover(a, b));
        await P.stop(b.proc);
      } finally {
        await stopNats(nats);
      }
    });
  }
  await P.stopAll();
  console.log('\nSummary');
  for (const [name, value, unit] of figures) {
    const shown = measured(value) ? value.toFixed(unit === 'x' ? 2 : 1) : 'not measured';
    console.log(`${name}: ${shown} ${measured(value) ? unit : ''}`.trim());
  }
  if (!phoneOnly) {
    console.log(`cluster_key_to_screen_ms_p99_rtt0 is against online_key_to_screen_ms_p99_rtt0 ` +
      `of this run (one server, the key on the room's maker)`);
    console.log('cluster_failover_ms is against the holder\'s lease lapsing after 1.5 s and a ' +
      'piped peer noticing a silent holder after as long (its beats every 250 ms)');
  }
  // budget NAME FIGURE OK: whether the figure, measured, is within its budget.
  const budget = (name, ok) => {
    const v = valueOf(name);
    console.log(`budget_${name}: ${!measured(v) ? 'MISSED (not measured)' : ok(v) ? 'ok' : 'MISSED'}`);
  };
  if (!phoneOnly) {
    budget('online_key_to_screen_ms_p99_rtt0', (v) => v <= 30);
    if (!clusterOnly) {
      budget('online_key_to_screen_ms_p99_rtt50', (v) => v <= 80);
      budget('online_tick_interval_ms_mean', (v) => Math.abs(v - 24) <= 0.3);
      budget('online_tick_interval_ms_p99', (v) => v <= 30);
    }
  }
  if (!clusterOnly) {
    budget('phone_controller_cpu_pct_4x_slow', (v) => v <= 25);
    budget('phone_resume_ms', (v) => v <= 3000);
    budget('phone_thaw_resume_ms', (v) => v <= 1000);
  }
  if (failed.length) {
    console.log(`online_bench: failed parts: ${failed.join('; ')}`);
    process.exitCode = 1;
  }
})().catch(async (e) => {
  console.error(e);
  for (const proc of [...own]) await P.stop(proc, 'SIGKILL');
  for (const dir of ownDirs) fs.rmSync(dir, { recursive: true, force: true });
  await P.stopAll();
  process.exit(1);
});
