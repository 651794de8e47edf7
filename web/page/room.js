// The connection to the room server: one WebSocket at a time, its messages waiting for the game,
// and the address friends reach the server by.
function Room(queue) {
  let socket = null;
  let wokeAt = -Infinity;  // when the page last came back from frozen or hidden
  const arrived = [];
  // The page's own address may be the loopback its maker typed; the server knows a better one.
  let inviteBase = '';

  function learnInviteAddress() {
    fetch('/invite', { cache: 'no-store' })
        .then((r) => (r.ok ? r.json() : null))
        .then((answer) => {
          const text = answer && typeof answer.url === 'string' ? answer.url : '';
          if (text === '' || text.length > 1000) return;
          const url = new URL(text);
          if (!/^https?:$/.test(url.protocol) || url.username || url.password || url.search ||
              url.hash) return;
          inviteBase = url.href;
          if (socket) queue.post(Kind.ADDRESS, 0);
        })
        .catch(() => {});  // an older server: the page's own address serves
  }

  function connect() {
    disconnect();
    learnInviteAddress();
    openSocket();
  }
  // Coming back to the room after a lost connection: the same address, and nothing of the old
  // connection heard of any more.
  function reconnect() {
    close([Kind.NET_OPEN, Kind.NET_DATA, Kind.NET_CLOSED]);
    openSocket();
  }
  function openSocket() {
    const ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') +
        location.host + '/room');
    ws.binaryType = 'arraybuffer';
    let ended = false;
    const end = () => {
      if (ended || socket !== ws) return;
      ended = true;
      queue.post(Kind.NET_CLOSED, 0);
      // A frozen page's socket may be told closed only just after it wakes: such a close is one too.
      if (performance.now() - wokeAt < 1000) queue.post(Kind.WAKE, 1);
    };
    ws.onopen = () => { if (socket === ws) queue.post(Kind.NET_OPEN, 0); };
    // A server that never answers counts as one that cannot be reached.
    setTimeout(() => {
      if (ws.readyState !== WebSocket.CONNECTING) return;
      ws.close();
      end();
    }, 10000);
    ws.onmessage = (e) => {
      if (socket !== ws || !(e.data instanceof ArrayBuffer)) return;
      arrived.push(new Uint8Array(e.data));
      queue.post(Kind.NET_DATA, 0);
    };
    ws.onclose = end;
    ws.onerror = end;
    socket = ws;
  }
  function disconnect() {
    close([Kind.NET_OPEN, Kind.NET_DATA, Kind.NET_CLOSED, Kind.WAKE, Kind.ADDRESS]);
  }
  // Back from the back-forward cache, from frozen or from hidden: a connection the browser
  // closed meanwhile is made again now, not after the session's wait. One it still holds open is
  // kept: a new one to the same server may wait behind its close.
  function woke() {
    wokeAt = performance.now();
    if (socket && socket.readyState !== WebSocket.OPEN) queue.post(Kind.WAKE, 1);
  }
  window.addEventListener('pageshow', (e) => { if (e.persisted) woke(); });
  document.addEventListener('resume', woke);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') woke();
  });
  // The socket closed, and what it brought goes unheard, with the waiting messages of these kinds.
  function close(kinds) {
    if (socket) socket.close(1000);
    socket = null;
    arrived.length = 0;
    queue.drop(kinds);
  }
  function send(heap, ptr, size) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(heap.slice(ptr, ptr + size));
  }

  return {
    connect, reconnect, disconnect, send,
    address: () => inviteBase || location.origin + location.pathname,
    roomMade: (code) =>
      history.replaceState(null, '', location.pathname + location.search + '#' + code),
    dataSize: () => arrived.length ? arrived[0].length : 0,
    takeData: (heap, ptr) => heap.set(arrived.shift(), ptr),
  };
}
