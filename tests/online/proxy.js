// A TCP proxy on the loopback that delays what passes, as a slow network would: every chunk
// waits `delay` ms plus up to `jitter` more, now and then one is held as long as a lost segment's
// retransmission, and a connection keeps its order throughout, as TCP does.
// In a test: const p = await startProxy({ target: 8080, delay: 25, jitter: 10 }); p.port ...
// `cut()` kills the room connections open now as a dead network would: the client's side is
// closed, the server's is left open and hears nothing more, so that the server still has the
// peer seated. `refuse(true)` closes every new connection at once, until `refuse(false)`.
'use strict';
const net = require('net');

function startProxy({ target, delay = 0, jitter = 0, loss = 0, retransmitMs = 200, seed = 1,
  port = 0 }) {
  let state = seed >>> 0 || 1;
  const random = () => {  // xorshift32: the same delays every run
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 4294967296;
  };
  const sockets = new Set();
  const rooms = new Set();  // the room connections, as { client, upstream, cut }
  let refusing = false;

  // Forwards one direction. One queue, drained by one timer, keeps the stream's order however
  // the delays fall (two timers due at the same moment may fire either way round).
  function pipe(from, to, pair) {
    const queue = [];
    let last = 0, timer = null, ended = false;
    const drain = () => {
      timer = null;
      while (queue.length && queue[0].at <= Date.now()) {
        const { chunk } = queue.shift();
        if (!to.destroyed && !pair.cut) to.write(chunk);
      }
      if (queue.length) timer = setTimeout(drain, queue[0].at - Date.now());
      else if (ended && !to.destroyed && !pair.cut) to.end();
    };
    from.on('data', (chunk) => {
      if (pair.cut) return;
      let wait = delay + random() * jitter;
      if (random() < loss) wait += retransmitMs;
      last = Math.max(last, Date.now() + wait);
      queue.push({ at: last, chunk });
      if (!timer) timer = setTimeout(drain, Math.max(0, queue[0].at - Date.now()));
    });
    from.on('end', () => {
      ended = true;
      if (!timer) drain();
    });
  }

  const server = net.createServer((client) => {
    if (refusing) return client.destroy();
    const upstream = net.connect(target, '127.0.0.1');
    const pair = { client, upstream, cut: false };
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.setNoDelay(true);
      s.on('error', () => {
        client.destroy();
        if (!pair.cut) upstream.destroy();
      });
      s.on('close', () => sockets.delete(s));
    }
    client.once('data', (chunk) => {
      if (/^GET \/room[ ?]/.test(chunk.toString('latin1', 0, 16))) rooms.add(pair);
    });
    upstream.on('close', () => rooms.delete(pair));
    pipe(client, upstream, pair);
    pipe(upstream, client, pair);
  });
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => resolve({
      port: server.address().port,
      cut: () => {
        let n = 0;
        for (const pair of rooms)
          if (!pair.cut) {
            pair.cut = true;
            pair.client.destroy();
            n++;
          }
        return n;
      },
      refuse: (on) => { refusing = on; },
      close: () => {
        for (const s of sockets) s.destroy();
        return new Promise((done) => server.close(done));
      },
    }));
  });
}

module.exports = { startProxy };
