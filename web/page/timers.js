// Time on the page: the game's timers, the online game's one wake-up, and a test's clock that
// stands still until the test moves it.
function Timers(queue, page, manual) {
  // Every interval from the first due time, so lateness never adds up. One tick waits at most
  // per timer; one that fell a whole interval behind skips, as a window's does. Chromium wakes a
  // setTimeout a few milliseconds late, so each timer asks that much earlier (as learnt from the
  // last wake-ups) and waits the rest out through message hops, which come at once.
  const timers = new Map();
  let slack = 0;
  const hops = new MessageChannel();
  let hopping = [];
  hops.port1.onmessage = () => {
    const due = hopping;
    hopping = [];
    due.forEach((f) => f());
  };
  function hop(f) {
    hopping.push(f);
    if (hopping.length === 1) hops.port2.postMessage(0);
  }

  queue.whenTaken(Kind.TIMER_TICK, (id) => {
    const t = timers.get(id);
    if (t) t.pending = false;
  });

  function setTimer(id, ms, on) {
    const old = timers.get(id);
    if (old) {
      clearTimeout(old.handle);
      timers.delete(id);
      queue.unpost(Kind.TIMER_TICK, id);
    }
    if (!on) return;
    const now = manual ? manualNow : performance.now();
    const t = { id, ms, due: now + ms, asked: 0, pending: false, handle: 0 };
    timers.set(id, t);
    arm(t);
  }

  // A test's clock (`?check&clock=manual`): timers stand still until the test moves the time,
  // so what a test sees depends on how far it moved it, never on how fast the machine is.
  let manualNow = 0;

  function arm(t) {
    if (manual) return;
    t.asked = t.due - slack;
    t.handle = setTimeout(() => timedOut(t), Math.max(0, t.asked - performance.now()));
  }

  function timedOut(t) {
    if (timers.get(t.id) !== t) return;
    const late = performance.now() - t.asked;
    slack = Math.min(6, Math.max(0, slack + 0.1 * (late - slack)));
    fire(t);
  }

  function fire(t) {
    if (timers.get(t.id) !== t) return;
    const now = performance.now();
    if (now < t.due - 0.05) return hop(() => fire(t));  // not due yet
    t.due += t.ms;
    if (t.due <= now) t.due = now + t.ms;
    arm(t);
    if (!t.pending) {
      t.pending = true;
      queue.post(Kind.TIMER_TICK, t.id);
    }
  }

  // The online game's one wake-up: a later request replaces an earlier one.
  let alarm = null;
  function wakeAt(at) {
    if (alarm) clearTimeout(alarm.handle);
    const a = { due: at, handle: 0 };
    alarm = a;
    // A controller shows no frame: a wake-up a little late costs nothing there, while waiting
    // out the last milliseconds in hops would cost a slow phone's CPU.
    const early = page.controller ? 0 : slack;
    a.handle = setTimeout(() => ring(a), Math.max(0, at - early - performance.now()));
  }
  function ring(a) {
    if (alarm !== a) return;
    if (!page.controller && performance.now() < a.due - 0.05) return hop(() => ring(a));
    alarm = null;
    queue.post(Kind.WAKE, 0);
  }

  const settled = () => new Promise((resolve) => {
    const look = () => (queue.idle() ? resolve() : hop(look));
    look();
  });
  // Moves the test's clock `ms` on, one timer's tick at a time, each handled before the next;
  // says how many ticks that took. Bounded by the time moved.
  async function advance(ms) {
    const until = manualNow + ms;
    let fired = 0;
    await settled();
    for (;;) {
      let next = null;
      for (const t of timers.values()) if (!next || t.due < next.due) next = t;
      if (!next || next.due > until) break;
      manualNow = next.due;
      next.due += next.ms;
      next.pending = true;
      queue.post(Kind.TIMER_TICK, next.id);
      fired++;
      await settled();
    }
    manualNow = until;
    return fired;
  }

  return { setTimer, wakeAt, advance };
}
