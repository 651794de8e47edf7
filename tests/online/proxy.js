// A TCP proxy on the loopback that delays what passes, as a slow network would: every chunk
// waits `delay` ms plus up to `jitter` more, now and then one is held as long as a lost segment's
// retransmission, and a connection keeps its order throughout, as TCP does.
// In a test: const p = await startProxy({ target: 8080, delay: 25, jitter: 10 }); p.port ...
'use strict';
const net = require('net');

function startProxy({ target, delay = 0, jitter = 0, loss = 0, retransmitMs = 200, seed = 1 }) {
  let state = seed >>> 0 || 1;
  const random = () => {  // xorshift32: the same delays every run
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 4294967296;
  };
  const sockets = new Set();

  // Forwards one direction. One queue, drained by one timer, keeps the stream's order however
  // the delays fall (two timers due at the same moment may fire either way round).
  function pipe(from, to) {
    const queue = [];
    let last = 0, timer = null, ended = false;
    const drain = () => {
      timer = null;
      while (queue.length && queue[0].at <= Date.now()) {
        const { chunk } = queue.shift();
        if (!to.destroyed) to.write(chunk);
      }
      if (queue.length) timer = setTimeout(drain, queue[0].at - Date.now());
      else if (ended && !to.destroyed) to.end();
    };
    from.on('data', (chunk) => {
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
    const upstream = net.connect(target, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.setNoDelay(true);
      s.on('error', () => { client.destroy(); upstream.destroy(); });
      s.on('close', () => sockets.delete(s));
    }
    pipe(client, upstream);
    pipe(upstream, client);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      close: () => {
        for (const s of sockets) s.destroy();
        return new Promise((done) => server.close(done));
      },
    }));
  });
}

module.exports = { startProxy };
