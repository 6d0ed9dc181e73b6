// The one client for the engine's suite routes ("/api/quarlo/…"): backups, updates, alerts,
// support, staff sign-in and the business services. Every call returns the reply object or
// throws a SuiteError whose message is the engine's own text, said in words.
//
// The staff session token lives here and nowhere else: in memory, mirrored in this tab's
// session storage so that a reload keeps the sign-in (never local storage, never the page
// address). While a token is held it travels on every request to the engine, the podcast
// API's included, as the query parameter the staff gate reads ("_qrl_tok"). Bodies are left
// alone: several routes store the members they are given.
//
// A 401 from the gate ("please sign in") calls the sign-in handler that staff.js installs,
// so a refused request leads to the sign-in screen, never to a blank one. A 403 is thrown as
// a SuiteError with `denied` set; screens show it in place with deniedBox().
//
// Adding a screen (for the next developer):
//   1. One module per screen, exporting `render<Name>(root, param)` that fills `root` and
//      may return a clean-up function (see ui/js/suite/screens/view-backups.js). Screens
//      opened only now and then live in a lazily loaded folder (ui/js/business/,
//      ui/js/suite/screens/), named in tests/e2e/ui-files.test.mjs and left out of the
//      preloads in ui/index.html; other modules are preloaded there.
//   2. Call the engine only through `suite.*` below; add a line here for a new route.
//   3. Show failures with `errorBox(err.message, retry)` or, for a SuiteError with
//      `denied`, `deniedBox(err)`; short outcomes with notify()/notifyError() from
//      core/dom.js; destructive actions with offerUndo() from core/undo.js; long work
//      with progressBar() from ui/js/suite/widgets.js.
//   4. Register the route in ui/js/suite/nav.js with lazyScreen(() => import(…), 'render…')
//      (every route passes the staff rules of ui/js/suite/access.js: name the screen there so
//      that roles that may not use it never see it). The Business area's own screens are
//      routed inside ui/js/business/index.js from the "#/business/<screen>" parameter.
import { setRequestAuth } from '../core/api.js';

const SESSION_KEY = 'quarlo.staffSession';
const UNREACHABLE = 'The Quarlo Pod engine is not answering. Make sure the app is still running.';

export class SuiteError extends Error {
  constructor(message, status = 0, data = null) {
    super(message);
    this.status = status;
    this.data = data;
    // The staff gate wants a sign-in, or refused the signed-in user.
    this.signInRequired = status === 401 && !!(data && data.rbacRequired);
    this.denied = status === 403 && !!(data && data.rbacDenied);
  }
}

let token = readStoredToken();
let onSignInRequired = null;

function readStoredToken() {
  try {
    const t = sessionStorage.getItem(SESSION_KEY) || '';
    return /^QRLSESS-[0-9A-F]{24}$/i.test(t) ? t : '';
  } catch {
    return '';
  }
}

export function sessionToken() {
  return token;
}

export function setSessionToken(value) {
  token = typeof value === 'string' && /^QRLSESS-[0-9A-F]{24}$/i.test(value.trim()) ? value.trim() : '';
  try {
    if (token) sessionStorage.setItem(SESSION_KEY, token);
    else sessionStorage.removeItem(SESSION_KEY);
  } catch {
    // Without session storage the sign-in lasts as long as the page.
  }
}

// `fn(error)` runs when the gate asks for a sign-in (staff.js shows the sign-in screen).
export function setSignInHandler(fn) {
  onSignInRequired = fn;
}

function signInNeeded(err) {
  if (onSignInRequired) {
    try {
      onSignInRequired(err);
    } catch {
      // The caller still gets the error.
    }
  }
}

// The podcast API's requests carry the same token and lead to the same sign-in.
setRequestAuth({
  token: () => token,
  signInRequired: (status, data) => signInNeeded(new SuiteError(data.error, status, data)),
});

export function withToken(path) {
  if (!token) return path;
  return `${path}${path.includes('?') ? '&' : '?'}_qrl_tok=${encodeURIComponent(token)}`;
}

// One request to the engine. `okFalse` lets a reply with "ok": false through (forms whose
// checks the engine answers in place, the folder picker's "cancelled").
export async function request(method, path, body, { okFalse = false } = {}) {
  let res;
  try {
    res = await fetch(withToken(path), {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: 'no-store',
    });
  } catch {
    throw new SuiteError(UNREACHABLE, 0);
  }
  const text = await res.text().catch(() => '');
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (res.ok && data && typeof data === 'object' && (data.ok !== false || okFalse)) return data;
  const message = data && typeof data.error === 'string' && data.error ? data.error
    : res.status === 404 ? 'This engine does not offer that yet. Update Quarlo Pod and try again.'
      : `The engine could not do that (status ${res.status}). Try again in a moment.`;
  const err = new SuiteError(message, res.status, data);
  if (err.signInRequired) signInNeeded(err);
  throw err;
}

const get = (path) => request('GET', path);
const post = (path, body = {}, opts) => request('POST', path, body, opts);
const q = (v) => encodeURIComponent(v);

// Every suite route, by area. Members of the bodies are the engine's names.
export const suite = {
  // The app's version, update state, alert center, tickets and vendor contacts.
  info: () => get('/api/quarlo/info'),

  // ---- staff sign-in ----
  staffConfig: () => get('/api/quarlo/rbac/config'),
  signIn: (username, pin) => post('/api/quarlo/rbac/login', { username, pin }),
  signOut: (t = token) => post('/api/quarlo/rbac/logout', { token: t }),
  saveStaff: (config) => post('/api/quarlo/rbac/save', { ...config, token }),
  audit: (event) => post('/api/quarlo/rbac/audit', { token, event }),

  // ---- backups ----
  backupStatus: () => get('/api/quarlo/backup/status'),
  saveBackupSettings: (settings) => post('/api/quarlo/backup/config', settings),
  pickBackupFolder: (initialPath = '') => post('/api/quarlo/backup/pick-folder', { initialPath }, { okFalse: true }),
  backUpNow: (body = {}) => post('/api/quarlo/backup/run-now', body),
  // One of: { filePath } (a saved copy), { dataBase64 } (an uploaded file); with passphrase.
  restoreBackup: (body) => post('/api/quarlo/backup/restore', body),
  downloadBackup: (source, file) => get(`/api/quarlo/backup/download?source=${q(source)}&file=${q(file)}`),
  vaultStatus: (body = {}) => post('/api/quarlo/backup/cloud/status', body),
  vaultRestore: (body) => post('/api/quarlo/backup/cloud/restore', body),
  vaultDelete: (body) => post('/api/quarlo/backup/cloud/delete', body),

  // ---- updates ----
  checkForUpdate: () => post('/api/quarlo/check-update'),
  // The engine ends itself after this reply; a lost reply means it went.
  restartToUpdate: () => post('/api/quarlo/restart-update').catch((e) => {
    if (e.status === 0) return { ok: true, restarting: true };
    throw e;
  }),

  // ---- alerts ----
  notify: (body) => post('/api/quarlo/notify', body),

  // ---- help & support ----
  sendTicket: (ticket) => post('/api/quarlo/support-ticket', ticket),
  sendErrorReport: (report) => post('/api/quarlo/error-report', report),
  openUrl: (url) => post('/api/quarlo/open-url', { url }),

  // ---- business (built on by the Business area) ----
  businessProfile: () => get('/api/quarlo/business-profile'),
  saveBusinessProfile: (profile) => post('/api/quarlo/business-profile', profile),
  customers: (query = '') => get(`/api/quarlo/customers${query ? `?${query}` : ''}`),
  saveCustomer: (customer) => post('/api/quarlo/customers', customer),
  deleteCustomer: (id) => request('DELETE', `/api/quarlo/customers?id=${q(id)}`),
  saveIntegrations: (settings) => post('/api/quarlo/integrations', settings),
  sendMessage: (message) => post('/api/quarlo/messaging/send', message),
  providerRequest: (body) => post('/api/quarlo/provider-request', body),
  sendSms: (body) => post('/api/quarlo/sms/send', body),
  scanHardware: () => post('/api/quarlo/hardware/scan'),
  printText: (body) => post('/api/quarlo/hardware/print', body),
  openCashDrawer: (body = {}) => post('/api/quarlo/hardware/cash-drawer', body),
  startPaystack: (body) => post('/api/quarlo/customer-paystack/charge', body),
  verifyPaystack: (reference) => get(`/api/quarlo/customer-paystack/verify?reference=${q(reference)}`),
  startPaypal: (body) => post('/api/quarlo/customer-paypal/create', body),
  verifyPaypal: (orderId) => get(`/api/quarlo/customer-paypal/verify?orderId=${q(orderId)}`),
  syncPing: () => get('/api/quarlo/sync/ping'),
  syncExport: () => get('/api/quarlo/sync/export'),
  syncImport: (actions) => post('/api/quarlo/sync/import', { actions }),
  cloudSyncNow: (syncRoomCode, syncPasskey) => post('/api/quarlo/sync/cloud-now', { syncRoomCode, syncPasskey }),
};
