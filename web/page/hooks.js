// Test and measurement hooks, only with their query parameters: the game's state, the canvas
// checked against the game's own frame, the frames shown online, the rows' owners, the ticks
// timed, the test's clock.
function TestHooks(params, timers, form, manual) {
  const check = { frames: 0, mismatches: 0 };
  const ticks = [];
  const frames = [];
  if (params.has('check')) {
    window.tekervoCheck = check;
    window.tekervoState = (i) => {
      const probe = (what) => _tekervo_probe(i, what);  // eslint-disable-line no-undef
      return { x: probe(0), y: probe(1), angle: probe(2), score: probe(3), bullet: probe(4),
        playing: probe(5) === 1, countdown: probe(6), inRound: probe(7) === 1 };
    };
    window.tekervoDiverge = () => _tekervo_diverge();  // eslint-disable-line no-undef
    window.tekervoRoomTime = () => _tekervo_room_time();  // eslint-disable-line no-undef
    if (manual) window.tekervoAdvance = timers.advance;
    window.tekervoFrames = frames;
  }
  if (params.has('bench')) window.tekervoTicks = ticks;

  function checkFrame(heap, ptr, w, h) {
    const want = new Uint32Array(heap.buffer, ptr, w * h);
    const got = form.pixels(w, h);
    check.frames++;
    for (let i = 0; i < want.length; i++)
      if (want[i] !== got[i]) {
        check.mismatches++;
        break;
      }
  }

  return {
    checkFrame,
    recordFrame: (time, digest) => frames.push([time, digest, performance.now()]),
    owners: (list, self) => {
      if (params.has('check')) window.tekervoOwners = { owners: list, self };
    },
    tickTimed: (startMs, endMs) => { if (params.has('bench')) ticks.push([startMs, endMs]); },
  };
}
