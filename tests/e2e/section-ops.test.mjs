// The interface applies other devices' changes from the operations alone, so its copy of a
// section must come out exactly as the engine's: every case runs through the engine's
// /api/state/change and through ui/js/section-ops.js, and the two values must be equal.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { makeAppDir, removeAppDir, startEngine } from './helpers/engine.mjs';
import { applyOps, copyForChange } from '../../ui/js/section-ops.js';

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
