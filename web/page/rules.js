// The rules box: the game opens it, a player closes it (its OK, Enter, Space or Esc, a pad's or a
// phone's Start), and online another player may close it for everyone.
function RulesBox(queue) {
  const box = $('rules'), text = $('rulesText'), ok = $('rulesOk');
  let open = false;

  function show(t) {
    open = true;
    text.textContent = t.replace(/\n\r/g, '\n');
    box.showModal();
    ok.focus();
  }

  // A player's close, which the game waits for.
  function close() {
    if (!open) return;
    dismiss();
    queue.post(Kind.RULES_CLOSED, 0);
  }

  // Closed without a word to the game: it closed it, or the game ended.
  function dismiss() {
    open = false;
    if (box.open) box.close();
  }

  ok.addEventListener('click', close);
  box.addEventListener('cancel', (e) => e.preventDefault());
  return { show, close, dismiss, isOpen: () => open };
}
