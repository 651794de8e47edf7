// The message queue: what the page posts waits here, packed as the game reads it (the kind in the
// low 4 bits, its argument above), until the game takes it.
function MessageQueue() {
  const waiting = [];
  let waiter = null;  // the game, waiting for the next message
  const whenTaken = new Map();  // by kind: told the argument of each message of it the game takes

  function post(kind, arg) {
    waiting.push(kind | (arg << 4));
    if (waiter) {
      const wake = waiter;
      waiter = null;
      wake(take());
    }
  }

  function take() {
    const m = waiting.shift();
    const taken = whenTaken.get(m & 15);
    if (taken) taken(m >> 4);
    return m;
  }

  // The waiting messages of these kinds go unheard.
  function drop(kinds) {
    for (let i = waiting.length - 1; i >= 0; i--)
      if (kinds.includes(waiting[i] & 15)) waiting.splice(i, 1);
  }

  function unpost(kind, arg) {
    const i = waiting.indexOf(kind | (arg << 4));
    if (i >= 0) waiting.splice(i, 1);
  }

  return {
    post, drop, unpost,
    whenTaken: (kind, f) => whenTaken.set(kind, f),
    next: () => waiting.length ? Promise.resolve(take()) :
        new Promise((resolve) => { waiter = resolve; }),
    poll: () => waiting.length ? take() : 0,
    // The game has taken everything posted and waits for more.
    idle: () => !!waiter && !waiting.length,
  };
}
