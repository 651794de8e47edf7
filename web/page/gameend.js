// A room's game reached its end: every screen shows the final scores in order and who won, until
// Space, a click or a tap, or a few seconds. Its input goes to nobody's row.
function GameEnd(panels) {
  const SHOWN_MS = 8000;
  const box = $('GameEnd');
  let hideTimer = 0;
  // What closed it: the release of its key or mouse button goes nowhere either.
  let swallowSpace = false, swallowMouse = false;

  const named = (players) => players.length === 1 ? `${players[0]}. játékos` :
      `${players.slice(0, -1).join('., ')}. és ${players[players.length - 1]}. játékos`;

  // The players of the game by their scores, best first (a tie in the row's order).
  function ranking() {
    const seen = [];
    for (let i = 1; i <= 7; i++) {
      const score = panels.shownScore(i);
      if (score !== null) seen.push({ player: i, score: Number(score) });
    }
    return seen.sort((a, b) => b.score - a.score || a.player - b.player);
  }

  function show() {
    const players = ranking();
    if (players.length < 2) return;
    const best = players[0].score;
    const winners = players.filter((p) => p.score === best).map((p) => p.player);
    $('GameEndWinner').textContent =
        (winners.length === 1 ? 'Győztes: ' : 'Győztesek: ') + named(winners);
    $('GameEndScores').replaceChildren(...players.map(({ player, score }) => {
      const li = document.createElement('li');
      li.style.setProperty('--colour', panels.colour(player) || '#808080');
      li.classList.toggle('winner', score === best);
      const who = document.createElement('span');
      who.textContent = `${player}. játékos`;
      const points = document.createElement('span');
      points.textContent = `${score} pont`;
      li.append(who, points);
      return li;
    }));
    box.hidden = false;
    clearTimeout(hideTimer);
    hideTimer = setTimeout(hide, SHOWN_MS);
  }

  function hide() {
    clearTimeout(hideTimer);
    box.hidden = true;
  }

  // Ahead of the game's own keys and buttons (made before them): what closes the box is spent.
  for (const type of ['keydown', 'keyup'])
    window.addEventListener(type, (e) => {
      if (e.keyCode !== 32 || (type === 'keydown' ? box.hidden : !swallowSpace)) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      swallowSpace = type === 'keydown';
      hide();
    }, true);
  window.addEventListener('pointerdown', (e) => {
    if (box.hidden) return;
    e.preventDefault();  // a touch's mouse events never come
    e.stopImmediatePropagation();
    swallowMouse = e.pointerType === 'mouse';
    hide();
  }, true);
  for (const type of ['mousedown', 'mouseup'])
    window.addEventListener(type, (e) => {
      if (!swallowMouse) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      if (type === 'mouseup') swallowMouse = false;
    }, true);

  return { show, hide, shown: () => !box.hidden };
}
