// The alert center behind the bell in the top bar: the engine's last 25 notifications
// (backups, restores, updates), the count of those not yet seen on this device, and the
// switch for desktop notifications. The list comes with the suite information, read
// shortly after start, every 30 seconds while the page is visible, and after suite work.
import { h, icon, notifyError } from '../core/dom.js';
import { suite } from './client.js';
import { localTime } from './widgets.js';
import { staffOn, signedIn } from './access.js';

const POLL_MS = 30000;
const SEEN_KEY = 'quarlo.alertsSeen'; // the newest alert seen here (not a secret)
let entries = [];
let info = null;
let els = null;
let fresh = 0; // alerts that were new when the list was opened, still marked while it is open
const listeners = new Set();

const keyOf = (e) => `${e.createdAt}|${e.title}|${e.body}`;

function unreadCount() {
  let seen = '';
  try {
    seen = localStorage.getItem(SEEN_KEY) || '';
  } catch {
    seen = '';
  }
  const at = entries.findIndex((e) => keyOf(e) === seen);
  return at === -1 ? entries.length : at;
}

function markSeen() {
  try {
    if (entries.length) localStorage.setItem(SEEN_KEY, keyOf(entries[0]));
  } catch {
    // Without storage every alert stays new until the page closes.
  }
  paint();
}

// The latest suite information (version, update state, tickets, contacts), or null.
export function lastInfo() {
  return info;
}

export function onInfo(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// The update state of the suite information in words.
export function updateWords(update) {
  const u = update || {};
  if (u.readyToRestart) return `Ready — restart to update to ${u.latestVersion}`;
  switch (u.status) {
    case 'checking': return 'Checking for updates…';
    case 'downloading': return `Downloading ${u.latestVersion && u.latestVersion !== u.currentVersion ? `version ${u.latestVersion}` : 'the update'}…`;
    case 'offline': return 'Offline — the update service could not be reached. Quarlo Pod tries again by itself.';
    case 'ready_to_restart': return 'Up to date';
    default: return 'Up to date';
  }
}

export async function refreshAlerts() {
  try {
    info = await suite.info();
  } catch {
    return info;
  }
  entries = Array.isArray(info.notifications) ? info.notifications.filter((e) => e && typeof e === 'object') : [];
  paint();
  for (const fn of listeners) fn(info);
  return info;
}

const KIND_ICONS = { backup: 'database', restore: 'history', update: 'arrow-circle-up', error: 'exclamation-triangle' };

function paint() {
  if (!els) return;
  const n = unreadCount();
  els.count.textContent = n > 9 ? '9+' : String(n);
  els.count.hidden = n === 0;
  els.bell.setAttribute('aria-label', n ? `Alerts, ${n} new` : 'Alerts');
  els.list.replaceChildren(...(entries.length ? entries.map((e, i) => h('li', {
    class: `alert-row kind-${String(e.kind || 'info').replace(/[^a-z]/g, '')}${i < Math.max(n, fresh) ? ' unread' : ''}`,
  }, icon(KIND_ICONS[e.kind] || 'bell'), h('div', { class: 'grow' },
    h('p', { class: 'alert-title', text: e.title || '' }),
    h('p', { class: 'alert-body', text: e.body || '' }),
    h('p', { class: 'muted small', text: localTime(e.createdAt) }))))
    : [h('li', { class: 'muted alert-empty', text: 'No alerts yet. Backups, restores and updates are reported here.' })]));
}

async function setDesktop(on) {
  try {
    await suite.saveBackupSettings({ notificationsEnabled: on });
  } catch (e) {
    els.desktop.checked = !on;
    notifyError(e);
  }
}

function toggle(open) {
  els.panel.hidden = !open;
  els.bell.setAttribute('aria-expanded', String(open));
  fresh = 0;
  if (open) {
    refreshAlerts().then(() => {
      fresh = unreadCount();
      markSeen();
    });
    els.desktopRow.hidden = staffOn() && !signedIn();
    if (!els.desktopRow.hidden) suite.backupStatus().then((s) => { els.desktop.checked = s.config.notificationsEnabled !== false; }).catch(() => {
      els.desktopRow.hidden = true;
    });
  }
}

export function mountBell(topbar, before) {
  const count = h('span', { class: 'bell-count', hidden: true, 'aria-hidden': 'true' });
  const bell = h('button', { type: 'button', class: 'icon-btn bell-btn', id: 'alerts-bell', 'aria-label': 'Alerts',
    title: 'Alerts', 'aria-expanded': 'false', 'aria-controls': 'alerts-panel' }, icon('bell'), count);
  const list = h('ul', { class: 'alert-list', 'aria-label': 'Latest alerts' });
  const desktop = h('input', { type: 'checkbox', id: 'alerts-desktop', checked: true });
  desktop.addEventListener('change', () => setDesktop(desktop.checked));
  const desktopRow = h('div', { class: 'field check' }, desktop,
    h('label', { for: 'alerts-desktop', text: 'Also show alerts as desktop notifications' }));
  const panel = h('section', { class: 'alerts-panel', id: 'alerts-panel', hidden: true, 'aria-labelledby': 'alerts-h' },
    h('div', { class: 'row' }, h('h2', { id: 'alerts-h', class: 'grow', text: 'Alerts' }),
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Close alerts', title: 'Close', onclick: () => toggle(false) }, icon('times'))),
    list, desktopRow);
  const wrap = h('div', { class: 'bell-wrap' }, bell, panel);
  els = { bell, count, list, panel, desktop, desktopRow };
  bell.addEventListener('click', () => toggle(panel.hidden));
  panel.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      toggle(false);
      bell.focus();
    }
  });
  document.addEventListener('click', (e) => { if (!wrap.contains(e.target) && !panel.hidden) toggle(false); });
  topbar.insertBefore(wrap, before);
  paint();
  setTimeout(refreshAlerts, 1200);
  setInterval(() => { if (document.visibilityState === 'visible') refreshAlerts(); }, POLL_MS);
}
