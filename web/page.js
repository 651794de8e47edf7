// The page side of the browser host: the title screen, the window's elements, keys and buttons
// into one message queue, timers, the canvas and the rules box. The game calls it as `Tekervo`.
'use strict';

const Tekervo = (() => {
  const KEY_DOWN = 1, KEY_UP = 2, MOUSE_DOWN = 3, MOUSE_UP = 4, TIMER_TICK = 5, START = 6,
        RULES_CLOSED = 7, DEACTIVATE = 8, START_ROOM = 9, NET_OPEN = 10, NET_DATA = 11,
        NET_CLOSED = 12, WAKE = 13, ADDRESS = 14;
  const params = new URLSearchParams(location.search);
  const $ = (id) => document.getElementById(id);

  // ---- The message queue: the page posts, the game takes while it waits.
  const queue = [];
  let waiter = null;

  function post(kind, arg) {
    queue.push(kind | (arg << 4));
    if (waiter) {
      const wake = waiter;
      waiter = null;
      wake(take());
    }
  }

  function take() {
    const m = queue.shift();
    if ((m & 15) === TIMER_TICK) {
      const t = timers.get(m >> 4);
      if (t) t.pending = false;
    }
    return m;
  }

  // ---- Timers: every interval from the first due time, so lateness never adds up. One tick
  // waits at most per timer; one that fell a whole interval behind skips, as a window's does.
  // Chromium wakes a setTimeout a few milliseconds late, so each timer asks that much earlier (as
  // learnt from the last wake-ups) and waits the rest out through message hops, which come at once.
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

  function setTimer(id, ms, on) {
    const old = timers.get(id);
    if (old) {
      clearTimeout(old.handle);
      timers.delete(id);
      const stale = queue.indexOf(TIMER_TICK | (id << 4));
      if (stale >= 0) queue.splice(stale, 1);
    }
    if (!on) return;
    const now = manual ? manualNow : performance.now();
    const t = { id, ms, due: now + ms, asked: 0, pending: false, handle: 0 };
    timers.set(id, t);
    arm(t);
  }

  // A test's clock (`?check&clock=manual`): timers stand still until the test moves the time,
  // so what a test sees depends on how far it moved it, never on how fast the machine is.
  const manual = params.has('check') && params.get('clock') === 'manual';
  let manualNow = 0;

  function arm(t) {
    if (manual) return;
    t.asked = t.due - slack;
    t.handle = setTimeout(() => wake(t), Math.max(0, t.asked - performance.now()));
  }

  function wake(t) {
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
      post(TIMER_TICK, t.id);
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
    const early = asPad ? 0 : slack;
    a.handle = setTimeout(() => ring(a), Math.max(0, at - early - performance.now()));
  }
  function ring(a) {
    if (alarm !== a) return;
    if (!asPad && performance.now() < a.due - 0.05) return hop(() => ring(a));
    alarm = null;
    post(WAKE, 0);
  }

  // ---- The window's controls.
  let width = 0, height = 0, canvas = null, ctx = null;
  let playing = false, rulesOpen = false;
  const promptButtons = new Set();  // pressed on the new-round prompt: their release goes nowhere

  function layOut() {
    const form = $('Form1');
    form.style.width = width + 'px';
    form.style.height = height + 'px';
    form.style.transform = formScale < 1 ? `scale(${formScale})` : '';
    canvas = $('PaintBox2');
    canvas.width = Math.max(1, width - 120);
    canvas.height = Math.max(1, height);
    canvas.style.width = canvas.width + 'px';
    canvas.style.height = canvas.height + 'px';
    canvas.style.left = canvas.style.top = '0px';
    // Desynchronized: the browser shows the canvas without copying all of it for every frame, so
    // putting a few small places stays cheap.
    ctx = canvas.getContext('2d',
        { alpha: false, desynchronized: true, willReadFrequently: params.has('check') });
    $('NewRaceLabel').style.top = (height - 70) + 'px';  // its bottom 18 pixels above the edge
    const panel1 = $('Panel1');
    panel1.style.left = (width - 120) + 'px';
    panel1.style.height = height + 'px';
    panel1.replaceChildren();
    const box = $('GroupBox2');
    box.querySelectorAll('.active').forEach((e) => e.remove());
    for (let i = 1; i <= 7; i++) {
      const score = label('Score' + i, 'label score', '0');
      score.style.top = (66 * i - 50) + 'px';
      panel1.append(score);
      // Sized to "0" at left 75, then right-justified: the right edge stays where "0" ends.
      score.style.left = '75px';
      score.hidden = false;
      const right = 75 + Math.ceil(score.getBoundingClientRect().width);
      score.hidden = true;
      score.style.left = '';
      score.style.right = (120 - right) + 'px';
      const active = label('Active' + i, 'label bold active', 'Aktív');
      active.style.top = (20 * (i + 1)) + 'px';
      active.hidden = true;
      box.append(active);
    }
    show('Panel2', true);
    show('NewRaceLabel', true);
    selectMode(1);
  }

  function label(id, cls, text) {
    const e = document.createElement('span');
    e.id = id;
    e.className = cls;
    e.textContent = text;
    return e;
  }

  // The game's colour of a player, for the score and the "Aktív" label.
  function setPlayerColour(player, rgb) {
    const css = '#' + rgb.toString(16).padStart(6, '0');
    colours[player] = css;
    $('Score' + player).style.color = css;
    $('Active' + player).style.color = css;
  }

  function show(id, on) {
    const e = $(id);
    if (e) e.hidden = !on;
    if (id === 'Panel2') placeQr();
    if (asPad) padShow(id, on);
  }

  function selectMode(mode) {
    for (let m = 1; m <= 4; m++) $('LabelMod' + m).classList.toggle('bold', m === mode);
  }

  function putPixels(heap, ptr, x, y, w, h) {
    ctx.putImageData(new ImageData(new Uint8ClampedArray(heap.buffer, ptr, w * h * 4), w, h), x, y);
  }

  // ---- The rules box.
  function openRules(text) {
    rulesOpen = true;
    $('rulesText').textContent = text.replace(/\n\r/g, '\n');
    $('rules').showModal();
    $('rulesOk').focus();
  }

  function closeRules() {
    if (!rulesOpen) return;
    dismissRules();
    post(RULES_CLOSED, 0);
  }

  // Online another player may close it.
  function dismissRules() {
    rulesOpen = false;
    if ($('rules').open) $('rules').close();
  }

  // ---- Keys and buttons. keyCode is the Windows virtual-key code in every browser.
  const GAME_KEYS = new Set([17, 18, 27, 32, 37, 38, 39, 40, 106, 109, 111, 112, 113, 114, 115,
    121, 188, 49, 50, 52, 53, 75, 77, 81, 82, 88]);

  function virtualKey(e) {
    const k = e.keyCode;
    if (k === 225) return 18;  // AltGr is Alt to the game, as on the desktop
    // The digit row by its place when the layout gives its keys other symbols.
    const digit = /^Digit(\d)$/.exec(e.code || '');
    if (digit && !(k >= 48 && k <= 57) && !(k >= 65 && k <= 90)) return 48 + Number(digit[1]);
    return k;
  }

  function onKey(e) {
    if (!playing) {
      // Any key starts, but Esc (just used to leave) and the browser's own function keys and
      // shortcuts keep their meaning on the title screen.
      const own = e.keyCode === 27 || (e.keyCode >= 112 && e.keyCode <= 123) || e.ctrlKey ||
          e.altKey || e.metaKey;
      if (e.type === 'keydown' && !e.repeat && !own && !$('title').hidden) {
        e.preventDefault();
        start();
      }
      return;
    }
    const key = virtualKey(e);
    if (GAME_KEYS.has(key) || e.ctrlKey || e.altKey || key === 9) e.preventDefault();
    if (rulesOpen) {
      e.preventDefault();
      if (e.type === 'keydown' && (key === 13 || key === 27 || key === 32)) closeRules();
      return;
    }
    post(e.type === 'keydown' ? KEY_DOWN : KEY_UP, key);
  }

  function onMouse(e) {
    if (!playing || rulesOpen || asPad) return;  // a controller's touches are its own
    // The room's link is to be selected and its buttons pressed: no player's button.
    if (e.target instanceof Element && e.target.closest('#Invite, #InviteQr')) return;
    e.preventDefault();
    if (e.button > 2) return;
    const button = [0, 2, 1][e.button];  // the game's order: left, right, middle
    if (e.type === 'mousedown') {
      const prompt = $('NewRaceLabel');
      if (!prompt.hidden && prompt.contains(e.target)) {
        promptButtons.add(button);
        return;
      }
      post(MOUSE_DOWN, button);
    } else if (!promptButtons.delete(button)) {
      post(MOUSE_UP, button);
    }
  }

  // ---- Gamepads, in the "standard" mapping. A pad is three more keys of a player row: its left
  // joins the lowest row nobody has joined and no pad plays, from then on it plays that row; its
  // right in the menu leaves and frees the pad. Pads are read once per animation frame, and
  // only while one is connected.
  const ROW_KEYS = [null, [49, 81, 50], [17, 18, 88], [52, 53, 82], [77, 188, 75], [37, 40, 38],
    [111, 106, 109]];  // left, right, fire of rows 1 to 6; the mouse's row has no keys
  const LEFT = 0, RIGHT = 1, FIRE = 2, START_BUTTON = 3, BACK = 4, UP = 5, DOWN = 6;
  const pads = new Map();  // by the pad's index: the row it plays, what it holds and sent
  let padsRead = false;

  // What a pad holds now; the stick holds past half way and lets go below three eighths.
  function padControls(gp, pad) {
    const b = (i) => !!gp.buttons[i] && gp.buttons[i].pressed;
    const trigger = (i) => !!gp.buttons[i] && gp.buttons[i].value >= 0.5;
    const x = gp.axes[0] || 0;
    pad.stickLeft = pad.stickLeft ? x < -0.375 : x < -0.5;
    pad.stickRight = pad.stickRight ? x > 0.375 : x > 0.5;
    return [b(14) || b(4) || trigger(6) || pad.stickLeft, b(15) || trigger(7) || pad.stickRight,
      b(0) || b(1) || b(2) || b(3) || b(5), b(9), b(8), b(12), b(13)];
  }

  function freeRow() {
    for (let row = 1; row < ROW_KEYS.length; row++)
      if ($('Active' + row).hidden && ![...pads.values()].some((p) => p.row === row)) return row;
    return 0;
  }

  function selectedMode() {
    for (let m = 1; m <= 4; m++) if ($('LabelMod' + m).classList.contains('bold')) return m;
    return 1;
  }

  function padPressed(pad, control) {
    if (!playing) {
      if (control === START_BUTTON && !$('title').hidden) start();
      return;
    }
    const menu = !$('Panel2').hidden;
    if (rulesOpen) {  // Space and Esc close it, as on the desktop
      if (control === START_BUTTON || (control === BACK && !menu)) closeRules();
      return;
    }
    let key = 0;
    if (control === LEFT) {
      if (!pad.row && menu) pad.row = freeRow();
      key = pad.row ? ROW_KEYS[pad.row][0] : 0;
    } else if (control === RIGHT) {
      key = pad.row ? ROW_KEYS[pad.row][1] : 0;
      if (key && menu) {  // the player leaves, and the pad is free for any row
        post(KEY_DOWN, key);
        padReleaseAll(pad);
        post(KEY_UP, key);
        pad.row = 0;
        return;
      }
    } else if (control === FIRE) {
      key = pad.row ? ROW_KEYS[pad.row][2] : 0;
    } else if (control === START_BUTTON) {
      key = 32;
    } else if (control === BACK) {
      key = menu ? 0 : 27;  // Esc in the menu quits: no pad may do that
    } else if (menu) {
      key = 111 + Math.min(4, Math.max(1, selectedMode() + (control === UP ? -1 : 1)));  // F1 to F4
    }
    if (!key) return;
    pad.sent[control] = key;
    post(KEY_DOWN, key);
  }

  // Unplugged, or its player left: whatever it held is let go, as a lost focus does.
  function padReleaseAll(pad) {
    pad.sent.forEach((key, control) => {
      if (key) post(KEY_UP, key);
      pad.sent[control] = 0;
    });
  }

  function readPads() {
    const seen = new Set();
    for (const gp of navigator.getGamepads ? navigator.getGamepads() : []) {
      if (!gp || !gp.connected || gp.mapping !== 'standard') continue;
      seen.add(gp.index);
      let pad = pads.get(gp.index);
      if (!pad) {
        pad = { row: 0, held: [], sent: [], stickLeft: false, stickRight: false, gp };
        pads.set(gp.index, pad);
      }
      pad.gp = gp;
      padControls(gp, pad).forEach((on, control) => {
        if (on && !pad.held[control]) {
          padPressed(pad, control);
        } else if (!on && pad.held[control] && pad.sent[control]) {
          post(KEY_UP, pad.sent[control]);
          pad.sent[control] = 0;
        }
        pad.held[control] = on;
      });
    }
    for (const [index, pad] of pads)
      if (!seen.has(index)) {
        padReleaseAll(pad);
        pads.delete(index);
      }
    padsRead = pads.size > 0;
    if (padsRead) requestAnimationFrame(readPads);
  }

  function readPadsFromNow() {
    if (padsRead) return;
    padsRead = true;
    requestAnimationFrame(readPads);
  }

  // A round began: held turns act at once, as held keys' repeats do.
  function playingRound(on) {
    roundOn = on;
    padRefresh();
    if (!on) return;
    if (asPad)
      for (const c of [LEFT, RIGHT]) if (phone.sent[c]) rowInput(phone.sent[c], c, true);
    for (const pad of pads.values())
      for (const control of [LEFT, RIGHT]) if (pad.sent[control]) post(KEY_DOWN, pad.sent[control]);
  }

  function crashed(player) {
    if (asPad && phone.row === player && typeof navigator.vibrate === 'function')
      navigator.vibrate(200);
    for (const pad of pads.values()) {
      const rumble = pad.row === player && pad.gp.vibrationActuator;
      if (rumble) rumble.playEffect('dual-rumble',
          { duration: 150, strongMagnitude: 0.75, weakMagnitude: 0.75 }).catch(() => {});
    }
  }

  // ---- A phone as one player's controller. It plays the room's game as every peer does, so it
  // knows the menu, the rounds and its player's score, and draws none of the field: what it
  // sends are its row's keys (or the mouse's buttons), as a keyboard or a pad would.
  const touchOnly = matchMedia('(pointer: coarse)').matches &&
      !matchMedia('(any-pointer: fine)').matches;
  const phoneLike = () => touchOnly || Math.min(screen.width, screen.height) < 520;
  const ROW_NAMES = ['', '1  Q  2', 'Ctrl  Alt  X', '4  5  R', 'M  ,  K', 'Bal  Le  Fel',
    '/  *  -', 'Egér'];
  let asPad = false, roundOn = false;
  const colours = [];
  const movingNow = [];
  // The row it plays (0: none), whether that row's "Aktív" has been seen since it joined, what
  // it holds and for which row each control's press went.
  const phone = { row: 0, joined: false, held: [false, false, false], sent: [0, 0, 0] };
  const padTouches = new Map();  // by pointer: a control it holds (-1 none), or a button element

  // The row's left, right or fire, pressed or let go, the way the row's own keys come in.
  function rowInput(row, control, down) {
    if (row === 7) post(down ? MOUSE_DOWN : MOUSE_UP, control);  // left, right, middle
    else post(down ? KEY_DOWN : KEY_UP, ROW_KEYS[row][control]);
  }

  function padOpen() {
    Object.assign(phone, { row: 0, joined: false, held: [false, false, false], sent: [0, 0, 0] });
    padTouches.clear();
    const rows = $('PadRows');
    rows.replaceChildren();
    for (let i = 1; i <= 7; i++) {
      const b = document.createElement('span');
      b.id = 'PadRow' + i;
      b.className = 'padButton padRow';
      b.dataset.row = i;
      const name = document.createElement('b');
      name.textContent = String(i);
      const keys = document.createElement('small');
      keys.textContent = ROW_NAMES[i];
      const state = document.createElement('em');
      b.append(name, keys, state);
      rows.append(b);
    }
    document.documentElement.classList.add('controller');
    $('Pad').hidden = false;
    padRefresh();
  }

  function padClose() {
    padTouches.clear();
    $('Pad').hidden = true;
    document.documentElement.classList.remove('controller');
  }

  const menuShown = () => !$('Panel2').hidden;

  function padRefresh() {
    if (!asPad) return;
    const menu = menuShown(), row = phone.row, pad = $('Pad');
    const between = !$('NewRaceLabel').hidden;
    pad.classList.toggle('menu', menu);
    pad.classList.toggle('play', !menu);
    pad.style.setProperty('--colour', row ? colours[row] : '#808080');
    $('PadStart').hidden = !(menu || between);
    $('PadBack').hidden = menu;
    for (let i = 1; i <= 7; i++) {
      const b = $('PadRow' + i);
      if (!b) continue;
      const taken = !$('Active' + i).hidden, own = i === row;
      b.style.setProperty('--colour', colours[i] || '#808080');  // told once the room begins
      b.classList.toggle('own', own);
      b.classList.toggle('taken', taken && !own);
      b.querySelector('em').textContent = own ? (taken ? 'te vagy' : 'belépés...') :
          !taken ? 'szabad' : $('Active' + i).textContent.startsWith('Gép') ? 'gép' : 'foglalt';
    }
    $('PadPlayer').textContent = row ? `${row}. játékos` : 'Nincs játékos';
    const inGame = row && !menu && !$('Score' + row).hidden;
    $('PadScore').textContent = inGame ? `${$('Score' + row).textContent} pont` : '';
    $('PadMoving').textContent = inGame && (roundOn || between) ?
        (movingNow[row] ? 'mozog' : 'kiesett') : '';
    pad.classList.toggle('out', !!inGame && !movingNow[row]);
    const status = $('Status').hidden ? '' : $('Status').textContent;
    $('PadLine').textContent = status || (menu ? (row ? '' : 'Koppintson egy szabad sorra!') :
        row ? '' : 'Játékost a menüben lehet választani.');
  }

  // The page's controls changed: the phone's row may have been left from another computer.
  function padShow(id, on) {
    if (phone.row && id === 'Active' + phone.row) {
      if (on) phone.joined = true;
      else if (phone.joined && menuShown()) padLetGo(0);
    }
    padRefresh();
  }

  function padMoving(player, on) {
    movingNow[player] = !!on;
    if (asPad && player === phone.row) padRefresh();
  }

  // The phone leaves its row (row 0) or takes another: whatever it held is let go first.
  function padLetGo(row) {
    for (let c = 0; c < 3; c++)
      if (phone.sent[c]) {
        rowInput(phone.sent[c], c, false);
        phone.sent[c] = 0;
      }
    phone.row = row;
    phone.joined = false;
  }

  function tapRow(i) {
    if (rulesOpen || !menuShown()) return;
    if (phone.row === i) {  // the row's second key leaves, as on the keyboard
      rowInput(i, RIGHT, true);
      rowInput(i, RIGHT, false);
      padLetGo(0);
    } else if ($('Active' + i).hidden) {
      if (phone.row) {
        rowInput(phone.row, RIGHT, true);
        rowInput(phone.row, RIGHT, false);
      }
      padLetGo(i);
      rowInput(i, LEFT, true);
      rowInput(i, LEFT, false);
    }
    padRefresh();
  }

  // Start is Space, Back what a pad's Back is: Esc during a game, nothing in the menu; both
  // close the rules box.
  function padButton(b, down) {
    if (b.dataset.row) {
      if (down) tapRow(Number(b.dataset.row));
      return;
    }
    b.classList.toggle('held', down);
    if (down && rulesOpen) {
      if (b.id === 'PadStart' || !menuShown()) closeRules();
      return;
    }
    const key = b.id === 'PadStart' ? 32 : menuShown() ? 0 : 27;
    if (down && key) {
      b.sentKey = key;
      post(KEY_DOWN, key);
    } else if (!down && b.sentKey) {
      post(KEY_UP, b.sentKey);
      b.sentKey = 0;
    }
  }

  // Where a finger is: the fire button, else the half of the screen it steers to.
  function zoneAt(x, y) {
    if (menuShown()) return -1;
    const f = $('PadFire').getBoundingClientRect();
    if (x >= f.left && x < f.right && y >= f.top && y < f.bottom) return FIRE;
    return x < innerWidth / 2 ? LEFT : RIGHT;
  }

  // Every finger at once: a control is held while any finger holds it.
  function padHold() {
    const want = [false, false, false];
    for (const z of padTouches.values()) if (typeof z === 'number' && z >= 0) want[z] = true;
    for (let c = 0; c < 3; c++) {
      if (want[c] === phone.held[c]) continue;
      phone.held[c] = want[c];
      if (want[c] && phone.row && !rulesOpen) {
        phone.sent[c] = phone.row;
        rowInput(phone.row, c, true);
      } else if (!want[c] && phone.sent[c]) {
        rowInput(phone.sent[c], c, false);
        phone.sent[c] = 0;
      }
    }
    $('PadLeft').classList.toggle('held', want[LEFT]);
    $('PadRight').classList.toggle('held', want[RIGHT]);
    $('PadFire').classList.toggle('held', want[FIRE]);
  }

  function padPointer(e) {
    e.preventDefault();  // no mouse events after the touch, no selection, no menu
    if (!asPad) return;
    const id = e.pointerId;
    if (e.type === 'pointerdown') {
      const b = e.target instanceof Element ? e.target.closest('.padButton') : null;
      if (b && b.id !== 'PadFire' && !b.hidden) {
        padTouches.set(id, b);
        padButton(b, true);
        return;
      }
      padTouches.set(id, zoneAt(e.clientX, e.clientY));
    } else if (e.type === 'pointermove') {
      // A thumb sliding across the middle steers the other way; a button keeps its finger.
      if (typeof padTouches.get(id) !== 'number') return;
      padTouches.set(id, zoneAt(e.clientX, e.clientY));
    } else {
      const was = padTouches.get(id);
      if (!padTouches.delete(id)) return;
      if (typeof was === 'object') {
        padButton(was, false);
        return;
      }
    }
    padHold();
  }

  function padListen() {
    for (const type of ['pointerdown', 'pointermove', 'pointerup', 'pointercancel'])
      $('Pad').addEventListener(type, padPointer);
  }

  // The screen stays on while a game is shown or played, where the browser allows it (a secure
  // context: https, or the machine itself).
  let wakeLock = null;
  async function keepAwake(on) {
    if (!on) {
      if (wakeLock) wakeLock.release().catch(() => {});
      wakeLock = null;
      return;
    }
    if (wakeLock || !window.isSecureContext || !navigator.wakeLock ||
        document.visibilityState !== 'visible') return;
    try {
      const lock = await navigator.wakeLock.request('screen');
      if (!playing) return void lock.release().catch(() => {});
      wakeLock = lock;
      lock.addEventListener('release', () => { if (wakeLock === lock) wakeLock = null; });
    } catch (err) {
      // Refused (a saving mode, a hidden page): the screen goes dark as the phone decides.
    }
  }

  // ---- Start and end.
  let startWidth = 0, startHeight = 0;
  // The window as designed needs this much; a smaller viewport gets the form scaled down whole.
  const FORM_W = 640, FORM_H = 480;
  let formScale = 1;
  // Rooms with friends are made and joined on the page the room server serves.
  const served = location.protocol === 'http:' || location.protocol === 'https:';
  const CODE = /^[A-HJKMNP-Z2-9]{6}$/;
  // The room the address names, or why it names none: links pass through chat programs and
  // hands, and whatever comes back must neither stop the page nor go unexplained.
  function hashRoom() {
    const raw = location.hash.slice(1);
    if (!served || raw === '') return { code: '', problem: '' };
    let text;
    try {
      text = decodeURIComponent(raw);
    } catch (err) {
      return { code: '', problem: 'A szoba címe sérült (hibás %-jel): kérjen új linket.' };
    }
    // Spaces are how people group what they type.
    const code = text.replace(/\s+/g, '').toUpperCase();
    if (CODE.test(code)) return { code, problem: '' };
    return { code: '', problem: code.length > 6 ?
        'A szobakód túl hosszú: hat jelből áll, például K7Q2XM.' :
        'Hibás szobakód: hat betű vagy szám kell, például K7Q2XM.' };
  }
  const hashCode = () => hashRoom().code;

  function showTitle(message = '') {
    const { code, problem } = hashRoom();
    message = message || problem;
    if (touchOnly && !code)
      $('titleHint').textContent = 'Ez a játék billentyűkkel vagy játékvezérlőkkel játszható, ' +
          'telefonokról pedig egy szobán át.';
    else if (served && code && phoneLike())
      $('titleHint').textContent = `Szoba: ${code} – mi legyen ez a telefon?`;
    else
      $('titleHint').textContent = code ?
          `Szoba: ${code} – belépés: kattintás vagy egy billentyű` :
          'Indítás: kattintás vagy egy billentyű';
    $('asWhat').hidden = !(served && code && phoneLike());
    $('makeRoom').hidden = !served || code !== '';
    $('titleStatus').textContent = message;
    $('title').hidden = false;
  }

  // `how`: 'local', 'make' (a new room) or 'join' (the room of the address).
  // `controller`: this phone joins the room as one player's controller instead of its field.
  async function start(how = hashCode() ? 'join' : 'local', controller = false) {
    if (playing) return;
    playing = true;
    asPad = controller && how === 'join';
    let full = false;
    try {
      await document.documentElement.requestFullscreen({ navigationUI: 'hide' });
      full = true;
    } catch (err) {
      // Refused: the game plays in the page's viewport.
    }
    if (full && navigator.keyboard && navigator.keyboard.lock)
      navigator.keyboard.lock().catch(() => {});
    await loaded;  // the fonts that lay the page out, and the game's loop
    await new Promise((resolve) => requestAnimationFrame(resolve));  // the new size settled
    // Full screen, the viewport is the screen; refused, it is what the page has.
    formScale = Math.min(1, innerWidth / FORM_W, innerHeight / FORM_H);
    startWidth = Math.round(innerWidth / formScale);
    startHeight = Math.round(innerHeight / formScale);
    width = startWidth;
    height = startHeight;
    $('title').hidden = true;
    // A controller keeps the form's controls, which the game reads and writes, out of sight.
    $('Form1').hidden = asPad;
    layOut();
    if (asPad) padOpen();
    keepAwake(true);
    if (how === 'local') post(START, 0);
    else post(START_ROOM, how === 'make' ? 1 : 2);
  }

  function gameEnded(message) {
    playing = false;
    keepAwake(false);
    if (asPad) padClose();
    asPad = false;
    promptButtons.clear();
    dismissRules();
    showStatus('');
    showInvite('', 0);
    if (navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    $('Form1').hidden = true;
    showTitle(message);
  }

  // ---- A room with friends.
  function showStatus(line) {
    $('Status').textContent = line;
    $('Status').hidden = line === '';
    padRefresh();
  }

  // The room's field, as big as fits beside the score column, pixels kept square and crisp.
  function showRoomField(w, h) {
    canvas.width = w;
    canvas.height = h;
    const room = Math.max(1, width - 120), scale = Math.min(room / w, height / h);
    canvas.style.width = w * scale + 'px';
    canvas.style.height = h * scale + 'px';
    canvas.style.left = (room - w * scale) / 2 + 'px';
    canvas.style.top = (height - h * scale) / 2 + 'px';
  }

  // ---- Inviting friends: the room's link as they can open it, to copy, to share, to scan.
  // The page's own address may be the loopback its maker typed; the server knows a better one.
  let inviteBase = '';
  let qrLink = null;

  function learnInviteAddress() {
    fetch('/invite', { cache: 'no-store' })
        .then((r) => (r.ok ? r.json() : null))
        .then((answer) => {
          const text = answer && typeof answer.url === 'string' ? answer.url : '';
          if (text === '' || text.length > 1000) return;
          const url = new URL(text);
          if (!/^https?:$/.test(url.protocol) || url.username || url.password || url.search ||
              url.hash) return;
          inviteBase = url.href;
          if (socket) post(ADDRESS, 0);
        })
        .catch(() => {});  // an older server: the page's own address serves
  }

  function showInvite(link, peers) {
    const box = $('Invite');
    box.hidden = link === '';
    if (link !== '') {
      $('InviteLink').textContent = link;
      $('InvitePeers').textContent = peers > 1 ? `(${peers} gép)` : '';
      $('InviteShare').hidden = typeof navigator.share !== 'function';
    }
    if (link !== qrLink) drawQr(link);
    placeQr();
  }

  function drawQr(link) {
    qrLink = link;
    if (link === '') return;
    const qr = QrCodeGenerator(0, 'M');
    qr.addData(link, 'Byte');
    qr.make();
    $('InviteQr').qr = qr;
  }

  // Beside the menu, as tall as the menu where the field leaves room; only with the menu, so
  // that the field between rounds is seen whole. Each module whole device pixels, four modules
  // of white round it as readers want.
  function placeQr() {
    const c = $('InviteQr');
    const shown = qrLink && !$('Invite').hidden && !$('Panel2').hidden;
    const modules = shown ? c.qr.getModuleCount() + 8 : 0;
    const left = 16 + 457 + 16, ratio = devicePixelRatio || 1;
    const room = Math.min(321, width - 120 - left - 16);
    const unit = modules ? Math.floor(room * ratio / modules) : 0;
    c.hidden = unit < 2;
    if (c.hidden) return;
    if (c.width !== modules * unit || c.dataset.drawn !== qrLink) {
      c.dataset.drawn = qrLink;
      c.width = c.height = modules * unit;
      const x = c.getContext('2d');
      x.fillStyle = '#fff';
      x.fillRect(0, 0, c.width, c.height);
      x.fillStyle = '#000';
      for (let r = 0; r < modules - 8; r++)
        for (let k = 0; k < modules - 8; k++)
          if (c.qr.isDark(r, k)) x.fillRect((k + 4) * unit, (r + 4) * unit, unit, unit);
    }
    c.style.left = left + 'px';
    c.style.width = c.style.height = modules * unit / ratio + 'px';
  }

  function flash(id, text) {
    const button = $(id);
    button.dataset.text = button.dataset.text || button.textContent;
    button.textContent = text;
    clearTimeout(button.flash);
    button.flash = setTimeout(() => { button.textContent = button.dataset.text; }, 2000);
  }

  async function copyInvite() {
    const link = $('InviteLink').textContent;
    try {
      await navigator.clipboard.writeText(link);
      flash('InviteCopy', 'Másolva');
      return;
    } catch (err) {
      // No clipboard here (a page on plain http from another computer): the link is selected.
    }
    const range = document.createRange();
    range.selectNodeContents($('InviteLink'));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    let copied = false;
    try {
      copied = document.execCommand('copy');
    } catch (err) {
      copied = false;
    }
    flash('InviteCopy', copied ? 'Másolva' : 'Kijelölve: Ctrl+C');
  }

  function shareInvite() {
    navigator.share({ title: 'Tekervo', text: 'Szoba barátokkal', url: $('InviteLink').textContent })
        .catch(() => {});  // the sheet closed without sharing
  }

  function roomMade(code) {
    history.replaceState(null, '', location.pathname + location.search + '#' + code);
  }

  let socket = null;
  const arrived = [];
  function connect() {
    disconnect();
    learnInviteAddress();
    openSocket();
  }
  // Coming back to the room after a lost connection: the same address, and nothing of the old
  // connection heard of any more.
  function reconnect() {
    drop([NET_OPEN, NET_DATA, NET_CLOSED]);
    openSocket();
  }
  function openSocket() {
    const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') +
        location.host + '/room');
    ws.binaryType = 'arraybuffer';
    let ended = false;
    const end = () => {
      if (ended || socket !== ws) return;
      ended = true;
      post(NET_CLOSED, 0);
    };
    ws.onopen = () => { if (socket === ws) post(NET_OPEN, 0); };
    // A server that never answers counts as one that cannot be reached.
    setTimeout(() => {
      if (ws.readyState !== WebSocket.CONNECTING) return;
      ws.close();
      end();
    }, 10000);
    ws.onmessage = (e) => {
      if (socket !== ws || !(e.data instanceof ArrayBuffer)) return;
      arrived.push(new Uint8Array(e.data));
      post(NET_DATA, 0);
    };
    ws.onclose = end;
    ws.onerror = end;
    socket = ws;
  }
  function disconnect() {
    drop([NET_OPEN, NET_DATA, NET_CLOSED, WAKE, ADDRESS]);
  }
  function drop(kinds) {
    if (socket) socket.close(1000);
    socket = null;
    arrived.length = 0;
    for (let i = queue.length - 1; i >= 0; i--)
      if (kinds.includes(queue[i] & 15)) queue.splice(i, 1);
  }
  function send(heap, ptr, size) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(heap.slice(ptr, ptr + size));
  }

  // ---- Start-up: the skull's pixels for the game, the fonts before anything is measured.
  let markReady;
  const loaded = new Promise((resolve) => { markReady = resolve; });

  async function ready(heap, ptr) {
    const img = new Image();
    img.src = Assets.skull;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = 50;
    c.height = 48;
    const x = c.getContext('2d');
    x.drawImage(img, 0, 0);
    heap.set(x.getImageData(0, 0, 50, 48).data, ptr);
    await Promise.all(['11px', 'bold 13px', '53px']
        .map((size) => document.fonts.load(size + ' TekervoTahoma')));
    markReady();
    document.documentElement.dataset.ready = '1';
  }

  // Input is taken from the first moment: a start asked for while the game still loads waits
  // for it instead of being lost.
  for (const type of ['keydown', 'keyup']) window.addEventListener(type, onKey, true);
  for (const type of ['mousedown', 'mouseup']) window.addEventListener(type, onMouse, true);
  // Another window or tab took the keyboard: held keys will never report their release.
  window.addEventListener('blur', () => { if (playing) post(DEACTIVATE, 0); });
  window.addEventListener('gamepadconnected', readPadsFromNow);
  window.addEventListener('gamepaddisconnected', readPadsFromNow);
  window.addEventListener('contextmenu', (e) => e.preventDefault(), true);
  window.addEventListener('auxclick', (e) => e.preventDefault(), true);
  // On a phone a room's link makes it a controller unless the field is asked for.
  $('title').addEventListener('click', () => start(undefined, served && phoneLike()));
  $('asController').addEventListener('click', (e) => {
    e.stopPropagation();
    start('join', true);
  });
  $('asField').addEventListener('click', (e) => {
    e.stopPropagation();
    start('join', false);
  });
  padListen();
  document.addEventListener('visibilitychange', () => { if (playing) keepAwake(true); });
  $('makeRoom').addEventListener('click', (e) => {
    e.stopPropagation();
    start('make');
  });
  window.addEventListener('hashchange', () => { if (!playing) showTitle(); });
  showTitle();
  $('rulesOk').addEventListener('click', closeRules);
  // Pressed, a button lets go of the focus: Space and Enter are the game's.
  $('InviteCopy').addEventListener('click', (e) => {
    e.currentTarget.blur();
    copyInvite();
  });
  $('InviteShare').addEventListener('click', (e) => {
    e.currentTarget.blur();
    shareInvite();
  });
  $('rules').addEventListener('cancel', (e) => e.preventDefault());

  // ---- Test and measurement hooks, only with their query parameters.
  const check = { frames: 0, mismatches: 0 };
  const ticks = [];
  if (params.has('check')) {
    window.tekervoCheck = check;
    window.tekervoState = (i) => {
      const probe = (what) => _tekervo_probe(i, what);  // eslint-disable-line no-undef
      return { x: probe(0), y: probe(1), angle: probe(2), score: probe(3), bullet: probe(4),
        playing: probe(5) === 1, countdown: probe(6), inRound: probe(7) === 1 };
    };
    window.tekervoDiverge = () => _tekervo_diverge();  // eslint-disable-line no-undef
    window.tekervoRoomTime = () => _tekervo_room_time();  // eslint-disable-line no-undef
    if (manual) window.tekervoAdvance = advance;
  }

  // The game has taken everything posted and waits for more.
  const settled = () => new Promise((resolve) => {
    const look = () => (waiter && !queue.length ? resolve() : hop(look));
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
      post(TIMER_TICK, next.id);
      fired++;
      await settled();
    }
    manualNow = until;
    return fired;
  }
  if (params.has('bench')) window.tekervoTicks = ticks;
  const frames = [];
  if (params.has('check')) window.tekervoFrames = frames;

  function checkFrame(heap, ptr, w, h) {
    const want = new Uint32Array(heap.buffer, ptr, w * h);
    const got = new Uint32Array(ctx.getImageData(0, 0, w, h).data.buffer);
    check.frames++;
    for (let i = 0; i < want.length; i++)
      if (want[i] !== got[i]) {
        check.mismatches++;
        break;
      }
  }

  return {
    nextMessage: () => queue.length ? Promise.resolve(take()) :
        new Promise((resolve) => { waiter = resolve; }),
    pollMessage: () => queue.length ? take() : 0,
    setTimer, putPixels, show, selectMode, setPlayerColour, openRules, dismissRules, gameEnded,
    crashed, playingRound, moving: padMoving,
    controller: () => (asPad ? 1 : 0),
    ready, checkFrame, showStatus, showInvite, showRoomField, roomMade, connect, disconnect, send, wakeAt,
    reconnect,
    roomCode: hashCode,
    address: () => inviteBase || location.origin + location.pathname,
    dataSize: () => arrived.length ? arrived[0].length : 0,
    takeData: (heap, ptr) => heap.set(arrived.shift(), ptr),
    recordFrame: (time, digest) => frames.push([time, digest, performance.now()]),
    showScore: (player, score) => {
      $('Score' + player).textContent = String(score);
      padRefresh();
    },
    showComputer: (player, level) => {
      $('Active' + player).textContent = level ? 'Gép ' + level : 'Aktív';
      padRefresh();
    },
    startWidth: () => startWidth,
    startHeight: () => startHeight,
    seed: () => params.has('seed') ? Number(params.get('seed')) >>> 0 :
        (Date.now() ^ Math.floor(performance.now() * 1000)) >>> 0,
    option: (name) => params.has(name) ? 1 : 0,
    tickTimed: (startMs, endMs) => { if (params.has('bench')) ticks.push([startMs, endMs]); },
  };
})();
