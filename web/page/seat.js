// This browser's seat in a room: the ticket the room last gave this page, handed to the server
// to keep in a cookie no script can read, which comes back with the room's WebSocket only. A
// page closed and opened again from the room's link comes back by it as the same peer, while
// the room keeps that peer away. What the page itself stores is no secret: which room it may
// try, and until when.
function Seat() {
  const MARKS = 'tekervo.seats';
  let held = null;  // { code, peer, ticket }: the seat now, in this page's memory only
  let refresh = 0;

  function marks() {
    try {
      const all = JSON.parse(localStorage.getItem(MARKS) || '{}');
      return all && typeof all === 'object' ? all : {};
    } catch (err) {
      return {};  // storage refused or spoilt: no seat to try
    }
  }
  function mark(code, until) {
    const all = marks();
    for (const c of Object.keys(all)) if (!(all[c] > Date.now())) delete all[c];
    if (until) all[code] = until;
    else delete all[code];
    try {
      localStorage.setItem(MARKS, JSON.stringify(all));
    } catch (err) {
      // Storage refused: the page will join as a new peer.
    }
  }

  function post(body, keepalive) {
    return fetch('/seat', { method: 'POST', body, keepalive, cache: 'no-store',
      credentials: 'same-origin', headers: { 'Content-Type': 'text/plain' } });
  }

  // Kept again before the cookie runs out, while the page plays, and as it is hidden or closed,
  // so that the away time counts from about when it went.
  function send(keepalive = false) {
    if (!held) return;
    const seat = held;
    clearTimeout(refresh);
    post(`code=${seat.code}&peer=${seat.peer}&ticket=${seat.ticket}`, keepalive)
        .then((r) => (r.ok ? r.json() : null))
        .then((answer) => {
          const keepS = answer && Number.isInteger(answer.keepS) ? answer.keepS : 0;
          if (held !== seat || keepS <= 0) return;
          mark(seat.code, Date.now() + keepS * 1000);
          refresh = setTimeout(() => send(), Math.max(5, keepS / 3) * 1000);
        })
        .catch(() => {});  // an older server, or none now: the session comes back by itself
  }

  function keep(code, peer, ticket) {
    if (!/^[A-Z2-9]{6}$/.test(code) || !/^[0-9a-f]{16}$/.test(ticket)) return;
    held = { code, peer, ticket };
    send();
  }

  // The room is left, or over for this page: its seat is worth nothing any more.
  function forget() {
    clearTimeout(refresh);
    if (!held) return;
    const { code } = held;
    held = null;
    mark(code, 0);
    post(`code=${code}`, true).catch(() => {});
  }

  const kept = (code) => marks()[code] > Date.now();

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') send(true);
  });
  window.addEventListener('pagehide', () => send(true));
  return { keep, forget, kept };
}
