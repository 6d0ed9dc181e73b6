// Staff sign-in in the interface: reads the staff access configuration at start, shows the
// sign-in screen when the app must not start without one (`requireLoginOnStart`) or when
// the engine asks for one, locks the screen after `autoLockMinutes` without input, and puts
// the signed-in user with "Lock" and "Sign out" in the top bar. The PIN is sent once and
// never kept; the session token is held by client.js.
import { h, icon, button, notify } from '../core/dom.js';
import { suite, sessionToken, setSessionToken, setSignInHandler } from './client.js';
import { setStaffConfig, staffConfig, staffOn, currentUser, roleName, onStaffChange } from './access.js';

const IDLE_CHECK_MS = 5000;
let dialog = null;
let lastInput = Date.now();
let lockedUser = null; // the user whose screen was locked, offered again first
let idleTimer = 0;

// Reads the configuration (with the session this tab kept). Never throws: an engine that
// cannot tell leaves staff access off in the interface, and the engine still decides.
export async function startStaff() {
  let config = null;
  try {
    config = await suite.staffConfig();
  } catch {
    config = null;
  }
  if (config && config.enabled && sessionToken() && !config.token) setSessionToken('');
  if (config && config.enabled && !config.currentUser && sessionToken()) setSessionToken('');
  setStaffConfig(config);
  setSignInHandler((err) => {
    if (!staffOn()) return refreshStaff();
    return openSignIn({ reason: err && err.message });
  });
  watchIdle();
  if (config && config.enabled && config.requireLoginOnStart && !config.currentUser) {
    openSignIn({ required: true });
  }
}

export async function refreshStaff() {
  try {
    setStaffConfig(await suite.staffConfig());
  } catch {
    // The last configuration stays.
  }
}

const minutesText = (n) => (Number(n) === 1 ? '1 minute' : `${n} minutes`);

function activeUsers() {
  const users = (staffConfig() && staffConfig().users) || [];
  return users.filter((u) => u && u.active !== false);
}

// The sign-in screen. `required`: the app cannot be used before it (no Cancel); `lock`: the
// screen of a locked workstation.
export function openSignIn({ required = false, lock = false, reason = '' } = {}) {
  if (dialog && dialog.open) {
    // A lock or start screen keeps its own words; another refusal only adds its reason.
    if (reason && !dialog.dataset.mandatory) dialog.querySelector('.signin-reason').textContent = reason;
    return;
  }
  const mandatory = required || lock;
  const titleId = 'signin-title';
  const users = activeUsers();
  const who = h('select', { id: 'signin-user', autocomplete: 'username' },
    users.map((u) => h('option', { value: u.username || u.id, selected: lockedUser && lockedUser.id === u.id },
      `${u.name || u.username || u.id} — ${roleName(u)}`)));
  const pin = h('input', { type: 'password', id: 'signin-pin', inputmode: 'numeric', autocomplete: 'off',
    maxlength: '12', 'aria-describedby': 'signin-error' });
  const error = h('p', { id: 'signin-error', class: 'error-text', role: 'alert' });
  const submit = h('button', { type: 'submit', class: 'btn primary' }, icon('unlock'), h('span', { text: 'Sign in' }));
  const form = h('form', { class: 'signin-form' },
    h('div', { class: 'field' }, h('label', { for: 'signin-user', text: 'Staff member' }), who),
    h('div', { class: 'field' }, h('label', { for: 'signin-pin', text: 'PIN' }), pin),
    error,
    h('div', { class: 'row end wrap' },
      mandatory ? null : button('Not now', () => close(), { id: 'signin-cancel' }), submit));
  dialog = h('dialog', { class: 'suite-dialog signin', id: 'staff-signin', 'aria-labelledby': titleId },
    h('div', { class: 'signin-head' }, h('img', { src: '/app-icon.png', alt: '', width: '40', height: '40' }),
      h('h2', { id: titleId, text: lock ? 'Screen locked' : 'Staff sign-in' })),
    h('p', { class: 'muted signin-reason', text: lock
      ? `Locked after ${minutesText(staffConfig().autoLockMinutes)} without use. Enter your PIN to go on.`
      : reason || 'Sign in with your staff account to use Quarlo Pod.' }),
    form);
  if (mandatory) dialog.dataset.mandatory = 'true';
  const close = () => {
    dialog.close();
    dialog.remove();
    dialog = null;
  };
  dialog.addEventListener('cancel', (e) => {
    e.preventDefault();
    if (!mandatory) close();
  });
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    error.textContent = '';
    submit.disabled = true;
    try {
      const reply = await suite.signIn(who.value, pin.value);
      pin.value = '';
      setSessionToken(reply.token);
      setStaffConfig(reply.config);
      lockedUser = null;
      lastInput = Date.now();
      close();
      notify(`Signed in as ${reply.user.name || reply.user.username}.`);
      // Screens drawn for the signed-out state are drawn again for this user.
      window.dispatchEvent(new HashChangeEvent('hashchange'));
    } catch (err) {
      pin.value = '';
      error.textContent = err.message;
      pin.focus();
    } finally {
      submit.disabled = false;
    }
  });
  document.body.append(dialog);
  dialog.showModal();
  (users.length > 1 && !lockedUser ? who : pin).focus();
}

export async function signOut({ lock = false } = {}) {
  const user = currentUser();
  const token = sessionToken();
  setSessionToken('');
  if (token) {
    try {
      await suite.signOut(token);
    } catch {
      // The session ends with the engine anyway; this tab has forgotten it.
    }
  }
  lockedUser = lock ? user : null;
  await refreshStaff();
  if (lock) openSignIn({ lock: true });
  else if (staffConfig() && staffConfig().requireLoginOnStart) openSignIn({ required: true });
  else notify('Signed out.');
  window.dispatchEvent(new HashChangeEvent('hashchange'));
}

function watchIdle() {
  const seen = () => { lastInput = Date.now(); };
  for (const type of ['pointerdown', 'keydown', 'wheel', 'touchstart']) {
    window.addEventListener(type, seen, { passive: true, capture: true });
  }
  clearInterval(idleTimer);
  idleTimer = setInterval(checkIdle, IDLE_CHECK_MS);
}

function checkIdle() {
  const cfg = staffConfig();
  const minutes = Number(cfg && cfg.autoLockMinutes) || 0;
  if (!staffOn() || minutes <= 0 || !sessionToken() || (dialog && dialog.open)) return;
  if (Date.now() - lastInput >= minutes * 60000) signOut({ lock: true });
}

// The signed-in user in the top bar, with Lock and Sign out.
export function mountUserChip(topbar, before) {
  const name = h('span', { class: 'chip-name' });
  const chip = h('button', { type: 'button', class: 'btn small user-chip', id: 'user-chip',
    'aria-expanded': 'false', 'aria-controls': 'user-menu' }, icon('user'), name);
  const menu = h('div', { class: 'user-menu', id: 'user-menu', hidden: true },
    h('p', { class: 'muted small user-role' }),
    h('button', { type: 'button', class: 'btn small', id: 'lock-now', onclick: () => { hide(); signOut({ lock: true }); } },
      icon('lock'), h('span', { text: 'Lock now' })),
    h('button', { type: 'button', class: 'btn small', id: 'sign-out', onclick: () => { hide(); signOut(); } },
      icon('sign-out'), h('span', { text: 'Sign out' })));
  const wrap = h('div', { class: 'user-wrap' }, chip, menu);
  const hide = () => { menu.hidden = true; chip.setAttribute('aria-expanded', 'false'); };
  chip.addEventListener('click', () => {
    if (!currentUser()) return openSignIn();
    menu.hidden = !menu.hidden;
    chip.setAttribute('aria-expanded', String(!menu.hidden));
  });
  document.addEventListener('click', (e) => { if (!wrap.contains(e.target)) hide(); });
  wrap.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !menu.hidden) {
      hide();
      chip.focus();
    }
  });
  const paint = () => {
    const user = currentUser();
    wrap.hidden = !staffOn();
    name.textContent = user ? user.name || user.username : 'Sign in';
    chip.setAttribute('aria-label', user ? `Signed in as ${name.textContent}` : 'Staff sign-in');
    menu.querySelector('.user-role').textContent = user ? roleName(user) : '';
  };
  onStaffChange(paint);
  paint();
  topbar.insertBefore(wrap, before);
}
