// The app state held by the engine as named sections, kept in step with every other device
// that uses the same engine (the PC and phones on the network).
//
// Each section shown here is the engine's value, as of the last revision the engine sent, with
// this device's own changes that the engine has not yet confirmed applied on top. A change goes
// out as the smallest operation (one progress entry, one queue item); the changes of one
// section go out one request at a time, in order. A long poll brings what other devices wrote,
// as operations or whole sections; every screen that shows a changed section redraws. Whole
// sections are written only where the listener replaces a whole list, and always with the
// revision the edit was based on: when another device wrote the section meanwhile, the engine
// refuses the write (409 with its current value and revision) and the edit is made again on
// that value, so no other device's change is undone.
import { api, postJson } from './api.js';
import { notifyError } from './dom.js';
import { applyOps, copyForChange } from './section-ops.js';

const bus = new EventTarget();
let state = {}; // section -> the value shown
const base = new Map(); // section -> the engine's value as of `since`
// section -> own changes not yet seen in `base`, oldest first. An entry holds `ops` (per-item
// changes) or `put` (a whole value, and `edit`, what makes it from the section's value); once
// the engine took it, `rev` is its revision (or, for a whole write, `dropAfterPoll` the poll
// after which `base` holds it).
const pending = new Map();
const sending = new Set(); // sections with a request on its way
let since = 0; // revision the engine's values in `base` are at
let loaded = false;

let pollSeq = 0; // counts the long polls started
let pollAbort = null;
let polling = false;
let wakeFromPause = null; // ends the pause after a failed poll

function announce(sections) {
  for (const section of sections) bus.dispatchEvent(new CustomEvent('change', { detail: { section } }));
}

function recompute(section) {
  const list = pending.get(section) || [];
  if (!list.length) {
    pending.delete(section);
    if (base.has(section)) state[section] = base.get(section);
    else delete state[section];
    return;
  }
  let v = copyForChange(base.get(section));
  for (const entry of list) v = entry.put !== undefined ? structuredClone(entry.put) : applyOps(section, v, entry.ops);
  state[section] = v;
}

// Own changes the engine has taken: the values it sends from now on hold them.
function isTaken(entry) {
  return entry.rev !== undefined || entry.dropAfterPoll !== undefined;
}

// Takes in a changes reply: whole sections, operations other devices made, and the revision.
// Own changes the engine's values now hold are dropped. `seq` is the poll that asked and
// `asked` the revision it asked from.
function absorb(reply, seq, asked) {
  const rev = Number(reply.rev) || 0;
  const changed = new Set();
  if (rev < asked) {
    // The engine followed another history (its data was replaced): its values are all there is.
    for (const name of [...base.keys(), ...Object.keys(state)]) changed.add(name);
    base.clear();
    for (const [name, list] of pending) pending.set(name, list.filter((e) => !isTaken(e)));
  } else if (rev < since) {
    return changed;  // an older answer than one already taken in
  }
  for (const [name, value] of Object.entries(reply.sections || {})) {
    base.set(name, value);
    changed.add(name);
  }
  for (const [name, list] of Object.entries(reply.ops || {})) {
    let v = base.get(name);
    for (const entry of list) if (Number(entry.rev) > since) v = applyOps(name, v, entry.ops);
    base.set(name, v);
    changed.add(name);
  }
  since = rev;
  for (const [name, list] of pending) {
    const keep = list.filter((e) => !((e.rev !== undefined && e.rev <= since)
      || (e.dropAfterPoll !== undefined && seq > e.dropAfterPoll)));
    if (keep.length !== list.length) {
      pending.set(name, keep);
      changed.add(name);
    }
  }
  for (const name of changed) recompute(name);
  return changed;
}

async function pollLoop() {
  if (polling) return;
  polling = true;
  let failures = 0;
  while (loaded) {
    const seq = ++pollSeq;
    const asked = since;
    const controller = new AbortController();
    pollAbort = controller;
    const started = Date.now();
    try {
      const reply = await api.changes(asked, controller.signal);
      failures = 0;
      const changed = absorb(reply, seq, asked);
      announce(changed);
      // Answered at once with nothing: the engine is stopping or has enough waiting devices.
      if (!changed.size && Date.now() - started < 1000) await sleep(3000);
    } catch {
      if (controller.signal.aborted) continue;
      failures += 1;
      await new Promise((resolve) => {
        wakeFromPause = resolve;
        setTimeout(resolve, Math.min(15000, 500 * 2 ** failures));
      });
      wakeFromPause = null;
    }
  }
  polling = false;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Asks again now, so that a reply that certainly follows this moment comes soon.
function pollNow() {
  if (pollAbort) pollAbort.abort();
  if (wakeFromPause) wakeFromPause();
}

// A phone that wakes up or finds its network again catches up at once.
window.addEventListener('online', pollNow);
document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') pollNow(); });

// Loads every section (and starts following other devices' changes).
export async function loadState() {
  // Own changes taken before this request are in its answer.
  for (const [name, list] of pending) pending.set(name, list.filter((e) => !isTaken(e)));
  const seq = ++pollSeq;
  const reply = await api.changes(0);
  base.clear();
  since = 0;
  absorb(reply, seq, 0);
  state = {};
  for (const name of new Set([...base.keys(), ...pending.keys()])) recompute(name);
  loaded = true;
  announce(['*']);
  pollNow();  // a poll asking from the old revision would bring nothing new
  pollLoop();
  return state;
}

export function get(section, fallback) {
  const v = state[section];
  if (v === undefined || v === null) return fallback;
  return v;
}

export function settings() {
  return get('settings', {});
}

function enqueue(section, entry) {
  return new Promise((resolve) => {
    entry.done = resolve;
    if (!pending.has(section)) pending.set(section, []);
    pending.get(section).push(entry);
    recompute(section);
    announce([section]);
    send(section);
  });
}

// Sends the section's next changes: a whole write alone, or every per-item change waiting, in
// one request. On failure the listener is told, the changes are dropped and every section is
// loaded again, so the screen never shows unsaved data as saved.
async function send(section) {
  if (sending.has(section)) return;
  const list = pending.get(section) || [];
  const unsent = list.filter((e) => !e.sent);
  if (!unsent.length) return;
  let batch = [unsent[0]];
  if (unsent[0].put === undefined) {
    const end = unsent.findIndex((e) => e.put !== undefined);
    batch = unsent.slice(0, end < 0 ? unsent.length : end);
  }
  for (const e of batch) e.sent = true;
  sending.add(section);
  let ok = true;
  try {
    if (batch[0].put !== undefined) {
      await putWhole(section, batch[0]);
      batch[0].dropAfterPoll = pollSeq;
      pollNow();
    } else {
      const reply = await api.change(section, batch.flatMap((e) => e.ops));
      for (const e of batch) e.rev = Number(reply.rev);
      if (wakeFromPause) wakeFromPause();  // the engine answers again
      const still = (pending.get(section) || []).filter((e) => !(e.rev !== undefined && e.rev <= since));
      pending.set(section, still);
    }
  } catch (e) {
    ok = false;
    notifyError(e);
    pending.set(section, (pending.get(section) || []).filter((x) => !batch.includes(x)));
    loadState().catch(() => {});
  }
  sending.delete(section);
  recompute(section);
  announce([section]);
  for (const e of batch) e.done(ok);
  send(section);
}

const MAX_WHOLE_WRITE_TRIES = 5;

// Writes a whole section based on the engine's value the edit was made on (revision `since`).
// When another device wrote it after that, the edit is made again on the value the engine
// answers with and written with its revision.
async function putWhole(section, entry) {
  let baseRev = since;
  for (let tries = 1; ; tries += 1) {
    try {
      await postJson('/api/state/put', { section, data: entry.put, baseRev });
      return;
    } catch (e) {
      const conflict = e && e.status === 409 && e.data && e.data.conflict === true
        && e.data.section === section ? e.data : null;
      if (!conflict || tries >= MAX_WHOLE_WRITE_TRIES) throw e;
      entry.put = entry.edit(structuredClone(conflict.value ?? null));
      baseRev = Number(conflict.rev) || 0;
      recompute(section);
      announce([section]);
    }
  }
}

// Per-item changes to one section (see section-ops.js); shown at once. Resolves true once the
// engine stored them, false when it did not.
export function change(section, ops) {
  return enqueue(section, { ops });
}

// Replaces a whole section: only where the listener replaces the whole list. `data` is the new
// value, or a function that makes it from the section's current value (given a copy of its
// own); either is applied again to the engine's value when another device wrote the
// section meanwhile (a plain value then replaces that value too). Resolves true once stored.
export function save(section, data) {
  const edit = typeof data === 'function' ? data : () => data;
  return enqueue(section, { put: edit(structuredClone(get(section, null))), edit });
}

// Settings merges and presets answer with the merged settings, shown until the engine's own
// value for them comes with the next poll.
function adoptSettings(merged) {
  if (!pending.has('settings')) pending.set('settings', []);
  pending.get('settings').push({ put: merged, sent: true, dropAfterPoll: pollSeq });
  recompute('settings');
  announce(['settings']);
  pollNow();
}

export async function saveSettings(patch) {
  const reply = await api.saveSettings(patch);
  adoptSettings(reply.settings);
  return reply.settings;
}

export async function applyPreset(name) {
  const reply = await api.applyPreset(name);
  adoptSettings(reply.settings);
  return reply.settings;
}

// For the page going away: the changes go out as beacons (kept small: a beacon over 64 KiB is
// refused), and with a keep-alive request when the browser refuses the beacon.
export function changeOnLeave(section, ops) {
  const body = JSON.stringify({ section, ops, reply: 'rev' });
  let sent = false;
  try {
    sent = !!navigator.sendBeacon && navigator.sendBeacon('/api/state/change',
      new Blob([body], { type: 'application/json' }));
  } catch {
    sent = false;
  }
  if (!sent) {
    fetch('/api/state/change', { method: 'POST', body, keepalive: true,
      headers: { 'Content-Type': 'application/json' } }).catch(() => {});
  }
}

// Changes the engine has not taken yet when the page goes away go out as beacons too (one on
// its way may be cut off; a change that arrives twice ends the same way when nothing came
// between).
window.addEventListener('pagehide', () => {
  for (const [section, list] of pending) {
    const ops = list.filter((e) => !isTaken(e) && e.ops).flatMap((e) => e.ops);
    if (ops.length) changeOnLeave(section, ops);
  }
});

export function onChange(fn) {
  const handler = (e) => fn(e.detail.section);
  bus.addEventListener('change', handler);
  return () => bus.removeEventListener('change', handler);
}

// Podcasts the catalogue and subscriptions know, by feed address (case-insensitive).
export function findPodcast(feedUrl) {
  const key = String(feedUrl || '').trim().toLowerCase();
  const subs = get('subscriptions', []);
  const catalog = get('catalog', {});
  const all = [...(Array.isArray(subs) ? subs : []), ...((catalog && catalog.podcasts) || [])];
  return all.find((p) => p && String(p.feedUrl || '').trim().toLowerCase() === key) || null;
}

export function isSubscribed(feedUrl) {
  const key = String(feedUrl || '').trim().toLowerCase();
  return get('subscriptions', []).some((p) => String(p.feedUrl || '').trim().toLowerCase() === key);
}
