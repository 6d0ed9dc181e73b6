// Per-item changes to one section value, applied exactly as the engine applies them, so this
// device can show its own changes at once and follow other devices' changes from the operations
// alone: "set" on an object (a null value removes the member), "insert", "remove" and "move" on
// a list. List items are found by "id", in "subscriptions" by "feedUrl". One rule, the engine's:
// a feed address is the same feed whatever the case of its ASCII letters and whatever characters
// up to U+0020 surround it (other letters and blanks count as written); any other id is the same
// when it is the same JSON value (numbers by their value, so 1 and 1.0 are one id).
// An insert of an item already there moves it (with its new content); an index past the end
// appends; removing or moving an item that is not there changes nothing.
// Newer wins: a "set" whose value is an object with a number "updatedAt" (when the device made
// it, ms since 1970) is ignored when the member it would replace is an object with a larger
// number "updatedAt". Equal times, members without the stamp, new members and removals apply.

function identity(section, item) {
  if (!item || typeof item !== 'object' || Array.isArray(item)) return null;
  return idKey(section, section === 'subscriptions' ? item.feedUrl : item.id);
}

function idKey(section, id) {
  if (id === undefined || id === null) return null;
  if (section === 'subscriptions') {
    if (typeof id !== 'string') return null;
    const key = id.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, '')
      .replace(/[A-Z]+/g, (letters) => letters.toLowerCase());
    return key || null;
  }
  return JSON.stringify(id);
}

function findItem(section, list, key) {
  if (key === null) return -1;
  return list.findIndex((item) => identity(section, item) === key);
}

function isObject(v) {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

function stamp(v) {
  return isObject(v) && typeof v.updatedAt === 'number' ? v.updatedAt : null;
}

// True when `value` carries an older stamp than `stored`.
export function olderThan(value, stored) {
  const incoming = stamp(value);
  const kept = stamp(stored);
  return incoming !== null && kept !== null && incoming < kept;
}

// Applies the operations to `value` in place when it is an object or a list of the operations'
// kind and returns the result (a new container when `value` was missing or null).
export function applyOps(section, value, ops) {
  let v = value;
  for (const op of ops || []) {
    if (op.op === 'set') {
      if (v === undefined || v === null) v = {};
      if (!isObject(v) || typeof op.key !== 'string') continue;
      if (op.value === null) delete v[op.key];
      else if (Object.prototype.hasOwnProperty.call(v, op.key) && olderThan(op.value, v[op.key])) continue;
      // As a plain member even when named "__proto__", as JSON.parse makes it.
      else Object.defineProperty(v, op.key, { value: op.value, writable: true, enumerable: true, configurable: true });
      continue;
    }
    if (v === undefined || v === null) v = [];
    if (!Array.isArray(v)) continue;
    if (op.op === 'insert') {
      const at = findItem(section, v, identity(section, op.item));
      if (at >= 0) v.splice(at, 1);
      const to = Number.isInteger(op.index) && op.index >= 0 ? Math.min(op.index, v.length) : v.length;
      v.splice(to, 0, op.item);
    } else if (op.op === 'remove') {
      const at = findItem(section, v, idKey(section, op.id));
      if (at >= 0) v.splice(at, 1);
    } else if (op.op === 'move') {
      const at = findItem(section, v, idKey(section, op.id));
      if (at < 0) continue;
      const [item] = v.splice(at, 1);
      const to = Number.isInteger(op.index) && op.index >= 0 ? op.index : 0;
      v.splice(Math.min(to, v.length), 0, item);
    }
  }
  return v;
}

// A copy deep enough for applyOps to change without touching the original.
export function copyForChange(value) {
  if (Array.isArray(value)) return value.slice();
  if (isObject(value)) return { ...value };
  return value;
}
