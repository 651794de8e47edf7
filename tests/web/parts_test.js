// Parts of the page that need no browser: the message kinds the maker reads from the game's enum,
// and the message queue, whose packing and hand-over the game's side relies on.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const vm = require('vm');
const { messageKinds } = require('../../web/make_page');

const web = path.join(__dirname, '../../web');
const kindsOf = (header) => vm.runInNewContext(`${messageKinds(header)}; Kind`);
const enumOf = (lines) => `enum MessageKind : int {\n${lines.join('\n')}\n};`;

test('the kinds as the enum numbers them, every line taken or the page not made', () => {
  const lines = ['  kNoMessage = 0,', '', '  kStartRoom = 9,  // a room', '  // a comment alone',
    '  kNet2Open = 10,'];
  assert.deepEqual({ ...kindsOf(enumOf(lines)) }, { NO_MESSAGE: 0, START_ROOM: 9, NET2_OPEN: 10 });
  for (const line of ['  kWake=13,', '  kWake = 13', '  kWake = 0x0d,', '  Wake = 13,',
    '  kWake = 13, kAddress = 14,'])
    assert.throws(() => messageKinds(enumOf([line])), /is not one `kName = number,`/, line);
  assert.throws(() => messageKinds('enum Other : int { kA = 1, };'), /has no enum MessageKind/);
  // The game's own list: each of its entries reaches the page with its number.
  const header = fs.readFileSync(path.join(web, 'page_calls.h'), 'utf8');
  const kinds = kindsOf(header);
  const entries = [...header.matchAll(/^\s*k(\w+) = (\d+),/gm)];
  assert.ok(entries.length >= 15, `${entries.length} entries found in page_calls.h`);
  assert.deepEqual(Object.values(kinds), entries.map(([, , n]) => Number(n)));
  assert.equal(kinds.TIMER_TICK, 5);
  assert.ok(Object.isFrozen(kinds));
});

function queue() {
  const context = vm.createContext({});
  vm.runInContext(messageKinds(fs.readFileSync(path.join(web, 'page_calls.h'), 'utf8')) +
      fs.readFileSync(path.join(web, 'page/queue.js'), 'utf8'), context);
  return vm.runInContext('({ Kind, q: MessageQueue() })', context);
}

test('the queue: the kind in the low 4 bits, its argument above, told as the game takes it',
    async () => {
      const { Kind, q } = queue();
      const taken = [];
      q.whenTaken(Kind.TIMER_TICK, (id) => taken.push(id));
      q.post(Kind.KEY_DOWN, 188);
      q.post(Kind.TIMER_TICK, 3);
      q.post(Kind.NET_DATA, 0);
      q.post(Kind.TIMER_TICK, 4);
      q.post(Kind.WAKE, 0);
      assert.deepEqual(taken, [], 'told when posted');
      q.drop([Kind.NET_DATA, Kind.WAKE]);
      q.unpost(Kind.TIMER_TICK, 4);
      q.unpost(Kind.TIMER_TICK, 9);
      assert.equal(q.poll(), Kind.KEY_DOWN | (188 << 4));
      assert.equal(q.poll(), Kind.TIMER_TICK | (3 << 4));
      assert.deepEqual(taken, [3]);
      assert.equal(q.poll(), 0, 'what was dropped or unposted still waits');
      assert.equal(q.idle(), false, 'idle before the game waits');
      // The game waits on an empty queue: the next post is handed to it at once.
      const next = q.next();
      assert.equal(q.idle(), true);
      q.post(Kind.TIMER_TICK, 7);
      assert.equal(q.idle(), false);
      assert.equal(await next, Kind.TIMER_TICK | (7 << 4));
      assert.deepEqual(taken, [3, 7]);
      q.post(Kind.START_ROOM, 2);
      assert.equal(await q.next(), Kind.START_ROOM | (2 << 4));
    });
