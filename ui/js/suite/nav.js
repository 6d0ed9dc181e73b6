// The suite's place in the app shell: its screens as routes, the bell and the signed-in
// user in the top bar, the Business entry (shown when switched on in Settings and allowed
// for the role, its module loaded only when opened), and the staff rules applied to every
// screen: a screen the role may not use is neither listed nor drawn.
import { h, icon, spinner } from '../core/dom.js';
import * as store from '../core/state.js';
import { mayView, onStaffChange, firstAllowedView } from './access.js';
import { startStaff, mountUserChip } from './staff.js';
import { mountBell } from './alerts.js';
import { watchErrors } from './error-reports.js';
import { failureBox } from './widgets.js';
import { renderBackups } from './view-backups.js';
import { renderUpdates } from './view-updates.js';
import { renderSupport } from './view-support.js';
import { renderStaff } from './view-staff.js';

// Staff access is read while the app state loads.
const staffReady = startStaff();
const SETTINGS_SCREENS = ['backups', 'updates', 'support', 'staff-access'];
const MAIN_ORDER = ['discover', 'library', 'queue', 'downloads', 'music', 'radio', 'settings'];

function notAllowed(root, name) {
  root.append(h('header', { class: 'view-head' }, h('h1', {}, icon('lock'), ' Not available')),
    h('div', { class: 'panel suite-denied', role: 'alert' }, icon('lock'),
      h('div', {}, h('p', { class: 'strong', text: 'Your staff role does not include this screen.' }),
        h('p', { class: 'muted', text: 'Ask your administrator if you need it, or sign in as someone else.' }),
        h('a', { class: 'btn small', href: `#/${firstAllowedView(MAIN_ORDER)}`, text: 'Go to your screens' }))));
  return undefined;
}

// The router's `register`, with every screen behind the staff rules.
export function guardedRegister(register) {
  return (name, render) => register(name, (root, param) => (mayView(name) ? render(root, param) : notAllowed(root, name)));
}

function businessOn() {
  return !!store.settings().showBusinessArea && mayView('business');
}

async function renderBusinessLazily(root, param) {
  if (!businessOn()) {
    root.append(h('header', { class: 'view-head' }, h('h1', {}, icon('briefcase'), ' Business')),
      h('p', { class: 'muted', text: 'Turn on "Show the Business area" in Settings to use it.' }));
    return;
  }
  root.append(spinner('Opening the Business area…'));
  try {
    const mod = await import('../business/index.js');
    root.replaceChildren();
    mod.renderBusiness(root, param);
  } catch {
    root.replaceChildren(failureBox(new Error('The Business area could not be opened. Restart the app and try again.')));
  }
}

function paintNav() {
  const nav = document.querySelector('.nav');
  if (!nav) return;
  let entry = nav.querySelector('[data-nav="business"]');
  if (!entry) {
    entry = h('a', { href: '#/business', 'data-nav': 'business' }, icon('briefcase'), h('span', { text: 'Business' }));
    nav.insertBefore(entry, nav.querySelector('[data-nav="settings"]'));
  }
  entry.hidden = !businessOn();
  for (const a of nav.querySelectorAll('[data-nav]')) {
    if (a.dataset.nav !== 'business') a.hidden = !mayView(a.dataset.nav);
  }
}

// Before the router starts: read staff access, mount the top-bar pieces, add the routes.
export async function installSuite(register) {
  watchErrors();
  await staffReady;
  const topbar = document.querySelector('.topbar');
  const anchor = document.getElementById('shortcuts-btn');
  if (topbar) {
    mountBell(topbar, anchor);
    mountUserChip(topbar, anchor);
  }
  register('backups', renderBackups);
  register('updates', renderUpdates);
  register('support', renderSupport);
  register('staff-access', renderStaff);
  register('business', renderBusinessLazily);
  paintNav();
  onStaffChange(paintNav);
  // The suite's screens are reached from Settings, which stays marked in the menu.
  const markSettings = () => setTimeout(() => {
    const name = (/^#\/([a-z-]+)/.exec(location.hash) || [])[1];
    if (!SETTINGS_SCREENS.includes(name)) return;
    document.querySelectorAll('[data-nav]').forEach((a) => {
      if (a.dataset.nav === 'settings') a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    });
  }, 0);
  window.addEventListener('hashchange', markSettings);
  markSettings();
  store.onChange((section) => { if (section === 'settings' || section === '*') paintNav(); });
}
