// Start-up, start and end: the skull's pixels and the fonts before anything is measured, the way
// from the title screen into a game at the viewport's size, and back when the game ends.
function Start({ page, queue, form, panels, title, phone, keys, rules, gameEnd, show,
  showStatus, showInvite, placeQr, seat }) {
  // The window as designed needs this much; a smaller viewport gets the form scaled down whole.
  const FORM_W = 640, FORM_H = 480;
  const size = { width: 0, height: 0 };
  // A room's field on this screen, and how many devices are in the room.
  const room = { on: false, peers: 0 };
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
        .map((font) => document.fonts.load(font + ' TekervoTahoma')));
    markReady();
    document.documentElement.dataset.ready = '1';
  }

  // `how`: 'local', 'make' (a new room) or 'join' (the room of the address).
  // `controller`: this phone joins the room as one player's controller instead of its field.
  async function start(how = title.code() ? 'join' : 'local', controller = false) {
    if (page.inGame) return;
    page.inGame = true;
    page.controller = controller && how === 'join';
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
    Object.assign(room, { on: how !== 'local', peers: 0 });
    const { scale, width, height } = fit();
    Object.assign(size, { width, height });
    title.hide();
    // A controller keeps the form's controls, which the game reads and writes, out of sight.
    form.show(!page.controller);
    form.layOut(size.width, size.height, scale);
    panels.layOut(size.width, size.height);
    show(panels.MENU, true);
    show(panels.PROMPT, true);
    panels.selectMode(1);
    if (page.controller) phone.open();
    keepAwake(true);
    if (how === 'local') queue.post(Kind.START, 0);
    else queue.post(Kind.START_ROOM, how === 'make' ? 1 : 2);
  }

  // The form's size and scale for the viewport now: scaled down whole where it is smaller than
  // designed; twice as large on a room's big screen once others are in, to be read from afar.
  // The size a room is made with is the unscaled one, so that its field is as it would be.
  function fit() {
    const afar = room.on && !page.controller && room.peers > 1 && innerWidth >= 2 * FORM_W &&
        innerHeight >= 2 * FORM_H;
    const scale = afar ? 2 : Math.min(1, innerWidth / FORM_W, innerHeight / FORM_H);
    return { scale, width: Math.round(innerWidth / scale), height: Math.round(innerHeight / scale) };
  }

  // The window resized or turned, or the room filled: a room's form takes the new viewport
  // (its field fitted into it again); the game at one computer keeps its size, scaled to fit.
  function refit() {
    if (!page.inGame || page.controller) return;
    if (room.on) {
      const { scale, width, height } = fit();
      form.resize(width, height, scale);
      panels.place(width, height);
    } else {
      const w = form.width(), h = form.height();
      form.resize(w, h, Math.min(1, innerWidth / w, innerHeight / h));
    }
    placeQr();
  }

  function peers(n) {
    if (n === room.peers) return;
    room.peers = n;
    refit();
  }

  function ended(message) {
    page.inGame = false;
    seat.forget();
    keepAwake(false);
    if (page.controller) phone.close();
    page.controller = false;
    keys.forgetPrompt();
    rules.dismiss();
    gameEnd.hide();
    showStatus('');
    showInvite('', 0);
    if (navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    form.show(false);
    title.show(message);
  }

  // The screen stays on while a game is shown or played, where the browser allows it (a secure
  // context: https, or the machine itself). Where it cannot, a phone says once how to keep it on.
  let wakeLock = null, noted = false;
  function wakeNote(on) {
    const show = on && page.controller && !noted && !window.isSecureContext;
    $('PadNote').hidden = !show;
    $('Pad').classList.toggle('noted', show);
  }
  // A round began: the note has been read, or is of no use any more.
  function played() {
    if ($('PadNote').hidden) return;
    noted = true;
    wakeNote(false);
  }
  async function keepAwake(on) {
    wakeNote(on);
    if (!on) {
      if (wakeLock) wakeLock.release().catch(() => {});
      wakeLock = null;
      return;
    }
    if (wakeLock || !window.isSecureContext || !navigator.wakeLock ||
        document.visibilityState !== 'visible') return;
    try {
      const lock = await navigator.wakeLock.request('screen');
      if (!page.inGame) return void lock.release().catch(() => {});
      wakeLock = lock;
      lock.addEventListener('release', () => { if (wakeLock === lock) wakeLock = null; });
    } catch (err) {
      // Refused (a saving mode, a hidden page): the screen goes dark as the phone decides.
    }
  }

  $('title').addEventListener('click', () => start(undefined, title.phoneController()));
  $('asController').addEventListener('click', (e) => {
    e.stopPropagation();
    start('join', true);
  });
  $('asField').addEventListener('click', (e) => {
    e.stopPropagation();
    start('join', false);
  });
  $('makeRoom').addEventListener('click', (e) => {
    e.stopPropagation();
    start('make');
  });
  // A code that leads nowhere is dropped from the address for the game at one computer.
  $('playHere').addEventListener('click', (e) => {
    e.stopPropagation();
    history.replaceState(null, '', location.pathname + location.search);
    start('local');
  });
  document.addEventListener('visibilitychange', () => { if (page.inGame) keepAwake(true); });
  window.addEventListener('resize', refit);
  window.addEventListener('hashchange', () => { if (!page.inGame) title.show(); });
  return { ready, start, ended, peers, played, width: () => size.width, height: () => size.height };
}
