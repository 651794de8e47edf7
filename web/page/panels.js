// The form's controls the game shows and hides: the menu, the new-round prompt, the score column,
// each row's label in the menu, the modes and, online, the status line.
function Panels() {
  const MENU = 'Panel2', PROMPT = 'NewRaceLabel';
  const menu = $(MENU), prompt = $(PROMPT), scores = $('Panel1'), keysBox = $('GroupBox2');
  const status = $('Status');
  const scoreId = (player) => 'Score' + player;
  const rowLabelId = (player) => 'Active' + player;
  const colours = [];

  // The row labels' texts: a person plays the row, or the computer does at a level ("Gép 2").
  const ROW_PERSON = 'Aktív', ROW_COMPUTER = 'Gép';

  function showComputer(player, level) {
    $(rowLabelId(player)).textContent = level ? `${ROW_COMPUTER} ${level}` : ROW_PERSON;
  }

  const computerPlays = (player) =>
    $(rowLabelId(player)).textContent.startsWith(ROW_COMPUTER);

  // The prompt and the score column along the form's bottom and right edges.
  function place(width, height) {
    prompt.style.top = (height - 70) + 'px';  // its bottom 18 pixels above the edge
    scores.style.left = (width - 120) + 'px';
    scores.style.height = height + 'px';
  }

  // A score and a row label for each player, at the start's size.
  function layOut(width, height) {
    place(width, height);
    scores.replaceChildren();
    keysBox.querySelectorAll('.active').forEach((e) => e.remove());
    for (let i = 1; i <= 7; i++) {
      const score = label(scoreId(i), 'label score', '0');
      score.style.top = (66 * i - 50) + 'px';
      scores.append(score);
      // Sized to "0" at left 75, then right-justified: the right edge stays where "0" ends.
      score.style.left = '75px';
      score.hidden = false;
      const right = 75 + Math.ceil(score.getBoundingClientRect().width);
      score.hidden = true;
      score.style.left = '';
      score.style.right = (120 - right) + 'px';
      const row = label(rowLabelId(i), 'label bold active', ROW_PERSON);
      row.style.top = (20 * (i + 1)) + 'px';
      row.hidden = true;
      keysBox.append(row);
    }
  }

  function label(id, cls, text) {
    const e = document.createElement('span');
    e.id = id;
    e.className = cls;
    e.textContent = text;
    return e;
  }

  // The game's colour of a player, for the score and the row label.
  function setPlayerColour(player, rgb) {
    const css = '#' + rgb.toString(16).padStart(6, '0');
    colours[player] = css;
    $(scoreId(player)).style.color = css;
    $(rowLabelId(player)).style.color = css;
  }

  function show(id, on) {
    const e = $(id);
    if (e) e.hidden = !on;
  }

  const modeLabel = (mode) => $('LabelMod' + mode);

  function selectMode(mode) {
    for (let m = 1; m <= 4; m++) modeLabel(m).classList.toggle('bold', m === mode);
  }

  function selectedMode() {
    for (let m = 1; m <= 4; m++) if (modeLabel(m).classList.contains('bold')) return m;
    return 1;
  }

  function showStatus(line) {
    status.textContent = line;
    status.hidden = line === '';
  }

  return {
    MENU, PROMPT, layOut, place, show, setPlayerColour, showComputer, computerPlays, selectMode,
    selectedMode, showStatus, rowLabelId,
    showScore: (player, score) => { $(scoreId(player)).textContent = String(score); },
    menuShown: () => !menu.hidden,
    promptShown: () => !prompt.hidden,
    // Whether a click or a touch landed on the new-round prompt.
    onPrompt: (target) => !prompt.hidden && prompt.contains(target),
    // A person or the computer plays the row.
    rowTaken: (player) => !$(rowLabelId(player)).hidden,
    // The player's score while the score column shows it, else null.
    shownScore: (player) => $(scoreId(player)).hidden ? null : $(scoreId(player)).textContent,
    colour: (player) => colours[player],
    statusLine: () => status.hidden ? '' : status.textContent,
  };
}
