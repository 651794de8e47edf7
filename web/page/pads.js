// Gamepads, in the "standard" mapping, as three more keys of a player row each, Start and Back
// as Space and Esc, and the mode chosen up and down; a crash rumbles the player's pad.
function Pads({ queue, page, panels, rules, title, start }) {
  // A pad's left joins the lowest row nobody has joined and no pad plays, from then on it plays
  // that row; its right in the menu leaves and frees the pad. Pads are read once per animation
  // frame, and only while one is connected.
  const START_BUTTON = 3, BACK = 4, UP = 5, DOWN = 6;  // after LEFT, RIGHT and FIRE
  const pads = new Map();  // by the pad's index: the row it plays, what it holds and sent
  let reading = false;

  // What a pad holds now; the stick holds past half way and lets go below three eighths.
  function controls(gp, pad) {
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
      if (!panels.rowTaken(row) && ![...pads.values()].some((p) => p.row === row)) return row;
    return 0;
  }

  function pressed(pad, control) {
    if (!page.inGame) {
      if (control === START_BUTTON && title.shown()) start();
      return;
    }
    const menu = panels.menuShown();
    if (rules.isOpen()) {  // Space and Esc close it, as on the desktop
      if (control === START_BUTTON || (control === BACK && !menu)) rules.close();
      return;
    }
    let key = 0;
    if (control === LEFT) {
      if (!pad.row && menu) pad.row = freeRow();
      key = pad.row ? ROW_KEYS[pad.row][LEFT] : 0;
    } else if (control === RIGHT) {
      key = pad.row ? ROW_KEYS[pad.row][RIGHT] : 0;
      if (key && menu) {  // the player leaves, and the pad is free for any row
        queue.post(Kind.KEY_DOWN, key);
        releaseAll(pad);
        queue.post(Kind.KEY_UP, key);
        pad.row = 0;
        return;
      }
    } else if (control === FIRE) {
      key = pad.row ? ROW_KEYS[pad.row][FIRE] : 0;
    } else if (control === START_BUTTON) {
      key = 32;
    } else if (control === BACK) {
      key = menu ? 0 : 27;  // Esc in the menu quits: no pad may do that
    } else if (menu) {
      const mode = Math.min(4, Math.max(1, panels.selectedMode() + (control === UP ? -1 : 1)));
      key = 111 + mode;  // F1 to F4
    }
    if (!key) return;
    pad.sent[control] = key;
    queue.post(Kind.KEY_DOWN, key);
  }

  // Unplugged, or its player left: whatever it held is let go, as a lost focus does.
  function releaseAll(pad) {
    pad.sent.forEach((key, control) => {
      if (key) queue.post(Kind.KEY_UP, key);
      pad.sent[control] = 0;
    });
  }

  function read() {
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
      controls(gp, pad).forEach((on, control) => {
        if (on && !pad.held[control]) {
          pressed(pad, control);
        } else if (!on && pad.held[control] && pad.sent[control]) {
          queue.post(Kind.KEY_UP, pad.sent[control]);
          pad.sent[control] = 0;
        }
        pad.held[control] = on;
      });
    }
    for (const [index, pad] of pads)
      if (!seen.has(index)) {
        releaseAll(pad);
        pads.delete(index);
      }
    reading = pads.size > 0;
    if (reading) requestAnimationFrame(read);
  }

  function readFromNow() {
    if (reading) return;
    reading = true;
    requestAnimationFrame(read);
  }

  // A round began: held turns act at once, as held keys' repeats do.
  function roundBegan() {
    for (const pad of pads.values())
      for (const control of [LEFT, RIGHT])
        if (pad.sent[control]) queue.post(Kind.KEY_DOWN, pad.sent[control]);
  }

  function crashed(player) {
    for (const pad of pads.values()) {
      const rumble = pad.row === player && pad.gp.vibrationActuator;
      if (rumble) rumble.playEffect('dual-rumble',
          { duration: 150, strongMagnitude: 0.75, weakMagnitude: 0.75 }).catch(() => {});
    }
  }

  window.addEventListener('gamepadconnected', readFromNow);
  window.addEventListener('gamepaddisconnected', readFromNow);
  return { roundBegan, crashed };
}
