// The app state held by the engine as named sections. Views read the local copy and save a
// whole section at a time; every change is announced so that open views can redraw.
import { api } from './api.js';
import { notifyError } from './dom.js';

const bus = new EventTarget();
let state = {};

export async function loadState() {
  const data = await api.state();
  state = data;
  bus.dispatchEvent(new CustomEvent('change', { detail: { section: '*' } }));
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

function adopt(fullState, section) {
  if (fullState && typeof fullState === 'object') {
    const { ok, ...sections } = fullState;
    state = { ...state, ...sections };
  }
  bus.dispatchEvent(new CustomEvent('change', { detail: { section } }));
}

const chains = new Map(); // section -> the promise of its last write
const versions = new Map(); // section -> number of the newest local change

// Save one section. The local copy changes at once; writes of one section go out one after
// another, and a write that a newer change has overtaken is skipped (the newer one carries
// it), so a slow reply can never put an older list back. On failure the listener is told and
// the engine's copy is reloaded, so the screen does not show unsaved data as saved.
export function save(section, data) {
  const version = (versions.get(section) || 0) + 1;
  versions.set(section, version);
  state = { ...state, [section]: data };
  bus.dispatchEvent(new CustomEvent('change', { detail: { section } }));
  const write = async () => {
    if (versions.get(section) !== version) return true;
    try {
      await api.putSection(section, state[section]);
      return true;
    } catch (e) {
      notifyError(e);
      loadState().catch(() => {});
      return false;
    }
  };
  const next = (chains.get(section) || Promise.resolve(true)).then(write);
  chains.set(section, next);
  return next;
}

export async function saveSettings(patch) {
  const reply = await api.saveSettings(patch);
  adopt(reply.state, 'settings');
  return reply.settings;
}

export async function applyPreset(name) {
  const reply = await api.applyPreset(name);
  adopt(reply.state, 'settings');
  return reply.settings;
}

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
