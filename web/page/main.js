// The page's parts made and joined: what the game calls as `Tekervo`, and what reaches more
// than one part. The maker of the page puts every part before this and calls main().
function main() {
  const params = new URLSearchParams(location.search);
  const manual = params.has('check') && params.get('clock') === 'manual';
  // `inGame`: the title screen was left, a game is shown or played. `controller`: this page is
  // a phone held as one player's controller.
  const page = { inGame: false, controller: false };
  const queue = MessageQueue();
  const timers = Timers(queue, page, manual);
  const form = Form(params.has('check'));
  const panels = Panels();
  const rules = RulesBox(queue);
  const title = Title();
  const room = Room(queue);
  const seat = Seat();
  const invite = Invite(form, panels);
  const phone = Phone({ queue, page, panels, rules });
  const gameEnd = GameEnd(panels);  // before the keys: what closes it reaches no row
  const startGame = () => starting.start();
  const keys = Keys({ queue, page, rules, panels, title, start: startGame });
  const pads = Pads({ queue, page, panels, rules, title, start: startGame });
  const hooks = TestHooks(params, timers, form, manual);

  // The menu's QR code and a phone's buttons follow what the game shows.
  function show(id, on) {
    panels.show(id, on);
    if (id === panels.MENU) invite.placeQr();
    if (id === panels.MENU && !on) gameEnd.hide();
    if (page.controller) phone.refresh();
  }
  const showStatus = (line) => {
    panels.showStatus(line);
    phone.refresh();
  };
  // The count of devices in a room may make its big screen one read from afar.
  const showInvite = (text, peers) => {
    invite.show(text, peers);
    if (text !== '') starting.peers(peers);
  };
  const starting = Start({ page, queue, form, panels, title, phone, keys, rules, gameEnd, show,
    showStatus, showInvite, placeQr: invite.placeQr, seat });

  // Another window or tab took the keyboard: held keys will never report their release.
  window.addEventListener('blur', () => { if (page.inGame) queue.post(Kind.DEACTIVATE, 0); });
  window.addEventListener('contextmenu', (e) => e.preventDefault(), true);
  window.addEventListener('auxclick', (e) => e.preventDefault(), true);
  title.show();

  return {
    nextMessage: queue.next,
    pollMessage: queue.poll,
    setTimer: timers.setTimer,
    wakeAt: timers.wakeAt,
    putPixels: form.putPixels,
    showRoomField: form.showRoomField,
    show,
    selectMode: panels.selectMode,
    setPlayerColour: panels.setPlayerColour,
    showScore: (player, score) => {
      panels.showScore(player, score);
      phone.refresh();
    },
    showComputer: (player, level) => {
      panels.showComputer(player, level);
      phone.refresh();
    },
    showStatus,
    showInvite,
    openRules: rules.show,
    dismissRules: rules.dismiss,
    ready: starting.ready,
    gameEnded: starting.ended,
    gameOver: gameEnd.show,
    startWidth: starting.width,
    startHeight: starting.height,
    crashed: (player) => {
      phone.crashed(player);
      pads.crashed(player);
    },
    playingRound: (on) => {
      phone.roundPlaying(on);
      if (on) pads.roundBegan();
      if (on) starting.played();
    },
    moving: phone.moving,
    showOwners: (list, self, refused, answered) => {
      hooks.owners(list, self);
      phone.owners(list, self, refused, answered);
    },
    controller: () => (page.controller ? 1 : 0),
    connect: room.connect,
    reconnect: room.reconnect,
    disconnect: room.disconnect,
    keepSeat: seat.keep,
    seatKept: (code) => (seat.kept(code) ? 1 : 0),
    send: room.send,
    dataSize: room.dataSize,
    takeData: room.takeData,
    roomMade: room.roomMade,
    roomCode: title.code,
    address: room.address,
    checkFrame: hooks.checkFrame,
    recordFrame: hooks.recordFrame,
    tickTimed: hooks.tickTimed,
    seed: () => params.has('seed') ? Number(params.get('seed')) >>> 0 :
        (Date.now() ^ Math.floor(performance.now() * 1000)) >>> 0,
    option: (name) => params.has(name) ? 1 : 0,
  };
}
