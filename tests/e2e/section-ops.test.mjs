// The interface applies other devices' changes from the operations alone, so its copy of a
// section must come out exactly as the engine's: every case runs through the engine's
// /api/state/change and through ui/js/core/section-ops.js, and the two values must be equal.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { makeAppDir, removeAppDir, startEngine } from './helpers/engine.mjs';
import { applyOps, copyForChange } from '../../ui/js/core/section-ops.js';

let dir;
let engine;
before(async () => {
  dir = makeAppDir();
  engine = await startEngine(dir);
});
after(async () => {
  await engine?.stop();
  removeAppDir(dir);
});

const cases = [
  ['progress', { a: 1, b: 2 }, [{ op: 'set', key: 'a', value: { pos: 3 } }, { op: 'set', key: 'c', value: 0 },
    { op: 'set', key: 'b', value: null }, { op: 'set', key: 'zz', value: null }]],
  // Newer wins: an older "updatedAt" is ignored; equal, unstamped and new members apply.
  ['progress', { e: { pos: 210, updatedAt: 2000 }, f: { pos: 5 }, g: 3 },
    [{ op: 'set', key: 'e', value: { pos: 33, updatedAt: 1999.5 } }, { op: 'set', key: 'f', value: { pos: 6, updatedAt: 1 } },
      { op: 'set', key: 'g', value: { pos: 1, updatedAt: 0 } }, { op: 'set', key: 'e', value: { pos: 211, updatedAt: 2000 } },
      { op: 'set', key: 'e', value: { pos: 1, updatedAt: '9999' } }, { op: 'set', key: 'n', value: { updatedAt: 5 } },
      { op: 'set', key: 'n', value: { updatedAt: 4 } }]],
  ['progress', null, [{ op: 'set', key: '__proto__', value: 1 }, { op: 'set', key: 'x', value: [1, { y: 2 }] }]],
  ['queue', [{ id: 'a' }, { id: 'b' }, { id: 'c' }], [{ op: 'insert', item: { id: 'a', n: 2 } },
    { op: 'insert', item: { id: 'd' }, index: 1 }, { op: 'insert', item: { id: 'e' }, index: 99 },
    { op: 'move', id: 'e', index: 0 }, { op: 'move', id: 'missing', index: 0 }, { op: 'remove', id: 'b' }]],
  ['queue', [{ id: 5 }, { t: 1 }], [{ op: 'insert', item: { id: '5' } }, { op: 'insert', item: { t: 1 } },
    { op: 'insert', item: 'plain' }, { op: 'remove', id: 5 }, { op: 'move', id: '5', index: 7 }]],
  ['history', [], [{ op: 'insert', item: { id: 'x' }, index: 0 }, { op: 'insert', item: { id: 'y' }, index: 0 },
    { op: 'insert', item: { id: 'x' }, index: 0 }, { op: 'remove', id: 'y' }]],
  ['subscriptions', [{ id: '1', feedUrl: 'http://F.test/a ' }, { id: '2', feedUrl: 'http://g.test/' }],
    [{ op: 'insert', item: { id: '3', feedUrl: ' http://f.test/A' } }, { op: 'remove', id: 'HTTP://G.TEST/' },
      { op: 'insert', item: { id: '4', feedUrl: '' } }, { op: 'insert', item: { id: '5' } }, { op: 'move', id: 'http://f.test/a', index: 0 }]],
  // Only ASCII letters are folded and only characters up to U+0020 trimmed: "École" is not
  // "école", and an address led by a no-break space is another address.
  ['subscriptions', [{ id: '1', feedUrl: 'http://h.test/École.rss' }, { id: '2', feedUrl: '\u00a0http://h.test/b' },
    { id: '3', feedUrl: '\t HTTP://H.TEST/C\n' }],
    [{ op: 'remove', id: 'http://h.test/école.rss' }, { op: 'remove', id: 'http://h.test/b' },
      { op: 'remove', id: 'http://h.test/c' }]],
];

async function post(path, body) {
  const res = await fetch(`${engine.url}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body) });
  const reply = await res.json();
  assert.equal(res.status, 200, JSON.stringify(reply));
  return reply;
}

test('the interface and the engine apply every operation alike', async () => {
  for (const [section, start, ops] of cases) {
    await post('api/state/put', { section, data: start });
    const engineValue = (await post('api/state/change', { section, ops })).value;
    const original = JSON.stringify(start);
    const local = applyOps(section, copyForChange(start === null ? null : JSON.parse(original)), ops);
    assert.deepEqual(JSON.parse(JSON.stringify(local)), engineValue, `${section}: ${JSON.stringify(ops)}`);
    // One operation at a time, as other devices' changes arrive, gives the same.
    let stepwise = JSON.parse(original);
    for (const op of ops) stepwise = applyOps(section, stepwise, [op]);
    assert.deepEqual(JSON.parse(JSON.stringify(stepwise)), engineValue);
  }
});

// Ids are JSON values: a number is its value however it is written, which the engine sees
// in the text as sent ("1.0", "25e-1") and the interface after JSON.parse.
test('a number id is its value however it is written, on both sides', async () => {
  const start = '[{"id":1.0},{"id":2.5},{"id":"1"},{"id":-0}]';
  const ops = '[{"op":"remove","id":1},{"op":"move","id":25e-1,"index":9},{"op":"remove","id":0.0}]';
  const send = async (body) => {
    const res = await fetch(`${engine.url}api/state/${body.includes('"ops"') ? 'change' : 'put'}`,
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    const reply = await res.json();
    assert.equal(res.status, 200, JSON.stringify(reply));
    return reply;
  };
  await send(`{"section":"queue","data":${start}}`);
  const engineValue = (await send(`{"section":"queue","ops":${ops}}`)).value;
  assert.deepEqual(engineValue, [{ id: '1' }, { id: 2.5 }]);
  assert.deepEqual(applyOps('queue', JSON.parse(start), JSON.parse(ops)), engineValue);
});

test('the reply names the positions a newer one outlived', async () => {
  await post('api/state/put', { section: 'progress', data: { a: { pos: 200, updatedAt: 3000 } } });
  const reply = await post('api/state/change', { section: 'progress', reply: 'rev',
    ops: [{ op: 'set', key: 'a', value: { pos: 30, updatedAt: 2000 } }, { op: 'set', key: 'b', value: { pos: 1, updatedAt: 1 } }] });
  assert.deepEqual(reply.ignored, ['a']);
  const state = await (await fetch(`${engine.url}api/state`)).json();
  assert.deepEqual(state.progress, { a: { pos: 200, updatedAt: 3000 }, b: { pos: 1, updatedAt: 1 } });
});
