// A phone as one player's controller: its rows to tap in the menu, halves of the screen to steer
// by and a fire button in a round, its player's score, and a buzz when that player crashes.
function Phone({ queue, page, panels, rules }) {
  // It plays the room's game as every peer does, so it knows the menu, the rounds and its
  // player's score, and draws none of the field. Its row is the one the room's log says it owns:
  // it claims a row, lets it go and steers it by messages of their own, which the game turns
  // into the row's keys (or the mouse's buttons) only for the row's owner and only in play.
  const ROW_NAMES = ['', '1  Q  2', 'Ctrl  Alt  X', '4  5  R', 'M  ,  K', 'Bal  Le  Fel',
    '/  *  -', 'Egér'];
  const view = $('Pad');  // the phone's buttons and the halves it steers by
  let roundOn = false;
  const movingNow = [];
  // What a row message does, as page_calls.h numbers it.
  const ROW_CLAIM = 0, ROW_RELEASE = 1, ROW_UP = 2, ROW_DOWN = 3, ROW_BACK = 4;
  // The rows' owners and this peer, as the log says; the row this phone claimed in vain; how
  // many of its claims and releases the log has played, and how many it still waits for. What
  // it holds, and for which row each control's press went.
  const fresh = () => ({ owners: [], self: 0, refused: 0, answered: 0, waiting: 0, claimed: 0,
    held: [false, false, false], sent: [0, 0, 0] });
  const phone = fresh();
  const fingers = new Map();  // by pointer: a control it holds (-1 none), or a button element

  // The row this phone owns, by the log (0: none).
  const ownRow = () => phone.self ? phone.owners.indexOf(phone.self) + 1 : 0;

  function rowMessage(row, what, control = 0) {
    queue.post(Kind.ROW, row | what << 3 | control << 6);
  }

  function steer(row, control, down) {
    rowMessage(row, down ? ROW_DOWN : ROW_UP, control);
  }

  function open() {
    Object.assign(phone, fresh());
    fingers.clear();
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
    view.hidden = false;
    refresh();
  }

  function close() {
    fingers.clear();
    view.hidden = true;
    document.documentElement.classList.remove('controller');
  }

  function refresh() {
    if (!page.controller) return;
    // With the connection in trouble, an answer may never come: the log's word is all it shows.
    if (panels.statusLine()) phone.waiting = 0;
    const menu = panels.menuShown(), row = ownRow();
    const between = panels.promptShown();
    view.classList.toggle('menu', menu);
    view.classList.toggle('play', !menu);
    view.style.setProperty('--colour', row ? panels.colour(row) : '#808080');
    $('PadStart').hidden = !(menu || between);
    // Only a player may end everybody's game, and only once asked.
    const playing = holdsRow();
    $('PadBack').hidden = menu || !playing;
    if (menu || !playing) $('PadConfirm').hidden = true;
    for (let i = 1; i <= 7; i++) {
      const b = $('PadRow' + i);
      if (!b) continue;
      const taken = panels.rowTaken(i), own = i === row;
      const colour = panels.colour(i) || '#808080';  // told once the room begins
      b.style.setProperty('--colour', colour);
      b.style.setProperty('--ink', ink(colour));
      b.classList.toggle('own', own);
      b.classList.toggle('taken', taken && !own);
      b.querySelector('em').textContent = own ? 'te vagy' :
          phone.waiting && i === phone.claimed && menu ? 'belépés...' :
          !taken ? 'szabad' : panels.computerPlays(i) ? 'gép' : 'foglalt';
    }
    $('PadPlayer').textContent = row ? `${row}. játékos` : 'Nincs játékos';
    const score = row && !menu ? panels.shownScore(row) : null;
    $('PadScore').textContent = score !== null ? `${score} pont` : '';
    $('PadMoving').textContent = score !== null && (roundOn || between) ?
        (movingNow[row] ? 'mozog' : 'kiesett') : '';
    view.classList.toggle('out', score !== null && !movingNow[row]);
    const status = panels.statusLine();
    $('PadLine').textContent = status || (!menu ? (row ? '' :
        'Játékost a menüben lehet választani.') : phone.refused && !phone.waiting ?
        'Ezt a sort már más választotta – válassz egy másikat!' :
        row ? '' : 'Koppintson egy szabad sorra!');
  }

  const holdsRow = () => ownRow() !== 0;

  // Black or white, whichever reads better on a colour (#rrggbb), by the colours' luminances.
  function ink(colour) {
    const linear = (c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    const [r, g, b] = [1, 3, 5].map((i) => linear(parseInt(colour.slice(i, i + 2), 16) / 255));
    const l = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    return (l + 0.05) / 0.05 >= 1.05 / (l + 0.05) ? '#000' : '#fff';
  }

  function moving(player, on) {
    movingNow[player] = !!on;
    if (page.controller && player === ownRow()) refresh();
  }

  // The log's word on the rows; a row no longer its own lets go of what was pressed for it.
  function owners(list, self, refused, answered) {
    const was = ownRow();
    phone.waiting = Math.max(0, phone.waiting - (answered - phone.answered));
    Object.assign(phone, { owners: list, self, refused, answered });
    const row = ownRow();
    if (row !== was)
      for (let c = 0; c < 3; c++)
        if (phone.sent[c] && phone.sent[c] !== row) {
          steer(phone.sent[c], c, false);
          phone.sent[c] = 0;
        }
    refresh();
  }

  // The log decides: a tap on its own row lets it go, on any other claims it.
  function tapRow(i) {
    if (rules.isOpen() || !panels.menuShown()) return;
    rowMessage(i, i === ownRow() ? ROW_RELEASE : ROW_CLAIM);
    phone.waiting++;
    phone.claimed = i === ownRow() ? 0 : i;
    refresh();
  }

  // Start is Space; Back, once confirmed, ends the game for everybody as Esc in play does, but as
  // the row's owner, so that one in flight as the game ends does nothing in the menu. Both close
  // the rules box.
  function button(b, down) {
    if (b.dataset.row) {
      if (down) tapRow(Number(b.dataset.row));
      return;
    }
    b.classList.toggle('held', down);
    if (down && rules.isOpen()) {
      if (b.id === 'PadStart' || !panels.menuShown()) rules.close();
      return;
    }
    if (down && (b.id === 'PadBack' || b.id === 'PadNo')) {
      $('PadConfirm').hidden = b.id === 'PadNo' || !holdsRow() || panels.menuShown();
      return;
    }
    if (down && b.id === 'PadYes') {
      $('PadConfirm').hidden = true;
      if (!panels.menuShown() && holdsRow()) rowMessage(ownRow(), ROW_BACK);
      return;
    }
    const key = b.id === 'PadStart' ? 32 : 0;
    if (down && key) {
      b.sentKey = key;
      queue.post(Kind.KEY_DOWN, key);
    } else if (!down && b.sentKey) {
      queue.post(Kind.KEY_UP, b.sentKey);
      b.sentKey = 0;
    }
  }

  // Where a finger is: the fire button, else the half of the screen it steers to.
  function zoneAt(x, y) {
    if (panels.menuShown() || !$('PadConfirm').hidden) return -1;
    const f = $('PadFire').getBoundingClientRect();
    if (x >= f.left && x < f.right && y >= f.top && y < f.bottom) return FIRE;
    return x < innerWidth / 2 ? LEFT : RIGHT;
  }

  // Every finger at once: a control is held while any finger holds it.
  function fingersMoved() {
    const want = [false, false, false];
    for (const z of fingers.values()) if (typeof z === 'number' && z >= 0) want[z] = true;
    for (let c = 0; c < 3; c++) {
      if (want[c] === phone.held[c]) continue;
      phone.held[c] = want[c];
      if (want[c] && ownRow() && !rules.isOpen()) {
        phone.sent[c] = ownRow();
        steer(phone.sent[c], c, true);
      } else if (!want[c] && phone.sent[c]) {
        steer(phone.sent[c], c, false);
        phone.sent[c] = 0;
      }
    }
    $('PadLeft').classList.toggle('held', want[LEFT]);
    $('PadRight').classList.toggle('held', want[RIGHT]);
    $('PadFire').classList.toggle('held', want[FIRE]);
  }

  function pointer(e) {
    e.preventDefault();  // no mouse events after the touch, no selection, no menu
    if (!page.controller) return;
    const id = e.pointerId;
    if (e.type === 'pointerdown') {
      const b = e.target instanceof Element ? e.target.closest('.padButton') : null;
      if (b && b.id !== 'PadFire' && !b.hidden) {
        fingers.set(id, b);
        button(b, true);
        return;
      }
      fingers.set(id, zoneAt(e.clientX, e.clientY));
    } else if (e.type === 'pointermove') {
      // A thumb sliding across the middle steers the other way; a button keeps its finger.
      if (typeof fingers.get(id) !== 'number') return;
      fingers.set(id, zoneAt(e.clientX, e.clientY));
    } else {
      const was = fingers.get(id);
      if (!fingers.delete(id)) return;
      if (typeof was === 'object') {
        button(was, false);
        return;
      }
    }
    fingersMoved();
  }

  // A round began or stopped; once begun, the held turns act at once, as held keys' repeats do.
  function roundPlaying(on) {
    roundOn = on;
    refresh();
    if (!on || !page.controller) return;
    for (const c of [LEFT, RIGHT]) if (phone.sent[c]) steer(phone.sent[c], c, true);
  }

  function crashed(player) {
    if (page.controller && ownRow() === player && typeof navigator.vibrate === 'function')
      navigator.vibrate(200);
  }

  for (const type of ['pointerdown', 'pointermove', 'pointerup', 'pointercancel'])
    view.addEventListener(type, pointer);
  return { open, close, refresh, moving, owners, roundPlaying, crashed };
}
