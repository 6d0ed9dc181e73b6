// The engine's HTTP API. Every call either returns the reply or throws an ApiError whose
// message is the engine's own "error" text (or a plain description when there is none).
// It also follows whether the engine answers: after a request found it gone, a light probe
// asks every few seconds, and the first answer (to any request) fires "quarlo-engine-up" on
// the window ("quarlo-engine-down" when it went).
import { decodeText } from './text-decode.js';

export class ApiError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.status = status;
  }
}

const UNREACHABLE = 'The Quarlo Pod engine is not answering. Make sure the app is still running.';
const PROBE_MS = 3000;

let down = false;
let probeTimer = 0;

function cameBack() {
  if (!down) return;
  down = false;
  clearTimeout(probeTimer);
  // The message the engine's absence gave, so a screen still showing it can take it away.
  window.dispatchEvent(new CustomEvent('quarlo-engine-up', { detail: { resolves: UNREACHABLE } }));
}

// Any file the engine serves will do; the answer's content does not matter.
function probe() {
  clearTimeout(probeTimer);
  probeTimer = setTimeout(() => {
    fetch('/app-icon.png', { method: 'GET', cache: 'no-store' })
      .then((res) => { res.body?.cancel().catch(() => {}); cameBack(); }, () => { if (down) probe(); });
  }, PROBE_MS);
}

function wentAway() {
  if (!down) {
    down = true;
    window.dispatchEvent(new Event('quarlo-engine-down'));
  }
  probe();
}

// True unless the last request found the engine gone.
export const engineAnswers = () => !down;

// Staff sign-in (ui/js/suite/client.js): the session token every request carries, and who is
// told when the staff gate asks for a sign-in.
let auth = { token: () => '', signInRequired: () => {} };
export function setRequestAuth(hooks) { auth = { ...auth, ...hooks }; }

async function send(method, path, body, signal) {
  let res;
  const token = auth.token();
  if (token) path += `${path.includes('?') ? '&' : '?'}_qrl_tok=${encodeURIComponent(token)}`;
  try {
    res = await fetch(path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
      signal,
    });
  } catch (e) {
    if (signal && signal.aborted) throw e;
    wentAway();
    const err = new ApiError(UNREACHABLE, 0);
    err.unreachable = true;
    throw err;
  }
  cameBack();
  return res;
}

async function readJson(res) {
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (res.status === 401 && data && data.pair === true) {
    // The PC no longer knows this device (removed, or pairing turned back on): loading
    // the page again shows the pairing page.
    location.reload();
  }
  if (res.status === 401 && data && data.rbacRequired) auth.signInRequired(res.status, data);
  if (!res.ok || !data || data.ok === false) {
    const msg = data && typeof data.error === 'string' && data.error
      ? data.error
      : `The engine could not do that (status ${res.status}).`;
    const err = new ApiError(msg, res.status);
    err.data = data;
    throw err;
  }
  return data;
}

export async function getJson(path) {
  return readJson(await send('GET', path));
}

export async function postJson(path, body = {}) {
  return readJson(await send('POST', path, body));
}

const q = (v) => encodeURIComponent(v);

export const api = {
  state: () => getJson('/api/state'),
  putSection: (section, data) => postJson('/api/state/put', { section, data }),
  // Per-item changes to one section; the reply carries only the write's revision.
  change: (section, ops) => postJson('/api/state/change', { section, ops, reply: 'rev' }),
  // What other devices wrote after revision `since` (waits up to 25 s for something).
  changes: async (since, signal) => readJson(await send('GET', `/api/state/changes?since=${since}&ops=1`,
    undefined, signal)),
  patch: (patch) => postJson('/api/state/put', { patch }),
  saveSettings: (patch) => postJson('/api/settings', patch),
  applyPreset: (preset) => postJson('/api/preset', { preset }),
  search: (text, limit = 48) => getJson(`/api/podcasts/search?q=${q(text)}&limit=${limit}`),

  // A feed's text; failures come back from the engine as a JSON envelope. The engine labels
  // every feed UTF-8 whatever it is, so the bytes are decoded here by their own marks.
  async fetchFeed(url) {
    const res = await send('GET', `/api/media/fetch?url=${q(url)}`);
    const type = res.headers.get('Content-Type') || '';
    if (!res.ok || (type.startsWith('application/json') && res.status !== 200)) {
      await readJson(res);
    }
    return decodeText(new Uint8Array(await res.arrayBuffer()));
  },

  files: () => getJson('/api/media/files'),
  async downloadsInFlight() {
    try {
      return (await getJson('/api/media/downloads')).downloads || [];
    } catch (e) {
      if (e.status === 404) return [];
      throw e;
    }
  },
  download: (body) => postJson('/api/media/download', body),
  deleteFile: (fileName) => postJson('/api/media/delete', { fileName }),
  pickFolder: () => send('POST', '/api/media/pick-folder', {}).then(async (res) => {
    const data = await res.json().catch(() => null);
    if (data && data.cancelled) return { cancelled: true, noPicker: !!data.noPicker };
    return readJson(new Response(JSON.stringify(data), { status: res.status }));
  }),
  scanFolder: (folder) => postJson('/api/media/scan-folder', folder ? { folder } : {}),
  recordStart: (url, station) => postJson('/api/media/record/start', { url, station, ext: 'mp3' }),
  recordStatus: () => getJson('/api/media/record/status'),
  async recordStop() {
    // A short recording answers ok:false with the file details; the view shows its error.
    const res = await send('POST', '/api/media/record/stop', {});
    const data = await res.json().catch(() => null);
    if (!data) throw new ApiError(`The engine could not do that (status ${res.status}).`, res.status);
    return data;
  },
};

export const streamUrl = (url) => `/api/media/stream?url=${q(url)}`;
