// The suite's place in the app shell: its screens as routes, the bell and the signed-in
// user in the top bar, the Business entry (shown when switched on in Settings and allowed
// for the role, its module loaded only when opened), and the staff rules applied to every
// screen: a screen the role may not use is neither listed nor drawn. The screens themselves
// (ui/js/suite/screens/) load when first opened, so they cost the start nothing.
import { h, icon, spinner } from '../core/dom.js';
import * as store from '../core/state.js';
import { mayView, onStaffChange, firstAllowedView } from './access.js';
import { startStaff, mountUserChip } from './staff.js';
import { mountBell } from './alerts.js';
import { watchErrors } from './error-reports.js';
import { failureBox } from './widgets.js';
import { suiteSettingsPanel } from './settings-panel.js';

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

// A role without the Settings screen may still have suite screens (an accountant's
// backups): Settings then shows only those.
const suiteScreensOnly = () => !mayView('settings') && SETTINGS_SCREENS.slice(0, 3).some((n) => mayView(n));

function renderSuiteSettingsOnly(root) {
  root.append(h('header', { class: 'view-head' }, h('h1', {}, icon('cog'), ' Settings')), suiteSettingsPanel());
}

// The router's `register`, with every screen behind the staff rules.
export function guardedRegister(register) {
  return (name, render) => register(name, (root, param) => {
    if (mayView(name)) return render(root, param);
    if (name === 'settings' && suiteScreensOnly()) return renderSuiteSettingsOnly(root);
    return notAllowed(root, name);
  });
}

function businessOn() {
  return !!store.settings().showBusinessArea && mayView('business');
}

// A screen whose module loads when it is opened; the router gets its clean-up at once.
function lazyScreen(load, exportName) {
  return (root, param) => {
    let cleanup = null;
    let gone = false;
    root.append(spinner('Opening…'));
    load().then((mod) => {
      if (gone) return;
      root.replaceChildren();
      const result = mod[exportName](root, param);
      if (typeof result === 'function') cleanup = result;
      const heading = root.querySelector('h1');
      if (heading) document.title = `${heading.textContent.trim()} · Quarlo Pod`;
    }).catch(() => {
      if (!gone) root.replaceChildren(failureBox(new Error('This screen could not be opened. Restart the app and try again.')));
    });
    return () => {
      gone = true;
      if (cleanup) cleanup();
    };
  };
}

const renderBusinessArea = lazyScreen(() => import('../business/index.js'), 'renderBusiness');

function renderBusiness(root, param) {
  if (businessOn()) return renderBusinessArea(root, param);
  root.append(h('header', { class: 'view-head' }, h('h1', {}, icon('briefcase'), ' Business')),
    h('p', { class: 'muted', text: 'Turn on "Show the Business area" in Settings to use it.' }));
  return undefined;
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
    if (a.dataset.nav === 'settings') a.hidden = !mayView('settings') && !suiteScreensOnly();
    else if (a.dataset.nav !== 'business') a.hidden = !mayView(a.dataset.nav);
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
  register('backups', lazyScreen(() => import('./screens/view-backups.js'), 'renderBackups'));
  register('updates', lazyScreen(() => import('./screens/view-updates.js'), 'renderUpdates'));
  register('support', lazyScreen(() => import('./screens/view-support.js'), 'renderSupport'));
  register('staff-access', lazyScreen(() => import('./screens/view-staff.js'), 'renderStaff'));
  register('business', renderBusiness);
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
