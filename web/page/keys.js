// Keys and mouse buttons into the game's messages, and the player rows' keys that pads and phones
// press too. keyCode is the Windows virtual-key code in every browser.
const ROW_KEYS = [null, [49, 81, 50], [17, 18, 88], [52, 53, 82], [77, 188, 75], [37, 40, 38],
  [111, 106, 109]];  // left, right, fire of rows 1 to 6; the mouse's row has no keys
const LEFT = 0, RIGHT = 1, FIRE = 2;  // a row's controls, in ROW_KEYS' order
const MOUSE_ROW = 7;

// `start` leaves the title screen.
function Keys({ queue, page, rules, panels, title, start }) {
  const GAME_KEYS = new Set([17, 18, 27, 32, 37, 38, 39, 40, 106, 109, 111, 112, 113, 114, 115,
    121, 188, 49, 50, 52, 53, 75, 77, 81, 82, 88]);
  const promptButtons = new Set();  // pressed on the new-round prompt: their release goes nowhere

  function virtualKey(e) {
    const k = e.keyCode;
    if (k === 225) return 18;  // AltGr is Alt to the game, as on the desktop
    // The digit row by its place when the layout gives its keys other symbols.
    const digit = /^Digit(\d)$/.exec(e.code || '');
    if (digit && !(k >= 48 && k <= 57) && !(k >= 65 && k <= 90)) return 48 + Number(digit[1]);
    return k;
  }

  function onKey(e) {
    if (!page.inGame) {
      // Any key starts, but Esc (just used to leave) and the browser's own function keys and
      // shortcuts keep their meaning on the title screen.
      const own = e.keyCode === 27 || (e.keyCode >= 112 && e.keyCode <= 123) || e.ctrlKey ||
          e.altKey || e.metaKey;
      if (e.type === 'keydown' && !e.repeat && !own && title.shown()) {
        e.preventDefault();
        start();
      }
      return;
    }
    const key = virtualKey(e);
    if (GAME_KEYS.has(key) || e.ctrlKey || e.altKey || key === 9) e.preventDefault();
    if (rules.isOpen()) {
      e.preventDefault();
      if (e.type === 'keydown' && (key === 13 || key === 27 || key === 32)) rules.close();
      return;
    }
    queue.post(e.type === 'keydown' ? Kind.KEY_DOWN : Kind.KEY_UP, key);
  }

  function onMouse(e) {
    // A controller's touches are its own.
    if (!page.inGame || rules.isOpen() || page.controller) return;
    // The room's link is to be selected and its buttons pressed: no player's button.
    if (e.target instanceof Element && e.target.closest('#Invite, #InviteQr')) return;
    e.preventDefault();
    if (e.button > 2) return;
    const button = [0, 2, 1][e.button];  // the game's order: left, right, middle
    if (e.type === 'mousedown') {
      if (panels.onPrompt(e.target)) {
        promptButtons.add(button);
        return;
      }
      queue.post(Kind.MOUSE_DOWN, button);
    } else if (!promptButtons.delete(button)) {
      queue.post(Kind.MOUSE_UP, button);
    }
  }

  // Input is taken from the first moment: a start asked for while the game still loads waits
  // for it instead of being lost.
  for (const type of ['keydown', 'keyup']) window.addEventListener(type, onKey, true);
  for (const type of ['mousedown', 'mouseup']) window.addEventListener(type, onMouse, true);
  return { forgetPrompt: () => promptButtons.clear() };
}
