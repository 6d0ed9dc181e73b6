// Staff sign-in settings: staff access on or off, the owner's PIN, sign-in at start and the
// automatic lock, with the latest sign-ins. Staff members and roles are managed in the
// Business area; this screen covers what a single owner needs to lock the app.
import { h, icon, notify, spinner } from '../../core/dom.js';
import { suite, setSessionToken } from '../client.js';
import { screenHead, field, checkField, select, failureBox, localTime } from '../widgets.js';
import { setStaffConfig, currentUser, roleName } from '../access.js';
import { signOut } from '../staff.js';

const LOCK_CHOICES = [[0, 'Never'], [1, 'After 1 minute'], [2, 'After 2 minutes'], [5, 'After 5 minutes'],
  [10, 'After 10 minutes'], [15, 'After 15 minutes'], [30, 'After 30 minutes'], [60, 'After an hour']];

export function renderStaff(root) {
  const body = h('div', {}, spinner('Reading staff access…'));
  root.append(...screenHead('lock', 'Staff sign-in'), body);

  const paint = (cfg) => {
    const users = Array.isArray(cfg.users) ? cfg.users : [];
    const owner = users.find((u) => String(u.roleId || '').toLowerCase() === 'admin' && u.active !== false) || users[0];
    const on = checkField('st-enabled', 'Staff must sign in to change things', cfg.enabled,
      'Each person signs in with their PIN; their role decides which screens they see.');
    const atStart = checkField('st-start', 'Ask for a sign-in when the app starts', cfg.requireLoginOnStart);
    const lock = select(LOCK_CHOICES, Number(cfg.autoLockMinutes) || 0);
    const pin = h('input', { type: 'password', inputmode: 'numeric', autocomplete: 'new-password', maxlength: '8' });
    const pin2 = h('input', { type: 'password', inputmode: 'numeric', autocomplete: 'new-password', maxlength: '8' });
    const result = h('div', { 'aria-live': 'polite', id: 'st-result' });
    const save = h('button', { type: 'submit', class: 'btn primary', id: 'st-save' }, h('span', { text: 'Save' }));
    const form = h('form', { novalidate: true }, on.el, atStart.el, field('st-lock', 'Lock the screen when nobody uses it', lock),
      h('h3', { text: owner ? `PIN of ${owner.name || owner.username}` : 'Owner PIN' }),
      h('p', { class: 'muted small', text: owner && owner.hasPin ? 'A PIN is set. Type a new one to change it.' : 'Set a PIN of 4 to 8 digits before turning staff access on.' }),
      h('div', { class: 'row wrap two' }, field('st-pin', 'New PIN', pin), field('st-pin2', 'New PIN again', pin2)),
      result, h('div', { class: 'row end' }, save));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      result.replaceChildren();
      const p = pin.value.trim();
      if (p || pin2.value.trim()) {
        if (!/^\d{4,8}$/.test(p)) return result.replaceChildren(h('p', { class: 'error-text', role: 'alert', text: 'Use 4 to 8 digits for the PIN.' }));
        if (p !== pin2.value.trim()) return result.replaceChildren(h('p', { class: 'error-text', role: 'alert', text: 'The two PINs differ. Type the same PIN twice.' }));
      }
      const sendUsers = users.map((u) => (owner && u.id === owner.id && p ? { ...u, pin: p } : u));
      save.disabled = true;
      try {
        const reply = await suite.saveStaff({ enabled: on.input.checked, requireLoginOnStart: atStart.input.checked,
          autoLockMinutes: Number(lock.value) || 0, users: sendUsers, auditNote: 'Changed staff sign-in settings' });
        if (reply.token) setSessionToken(reply.token);
        setStaffConfig(reply);
        notify('Staff sign-in settings saved.');
        paint(reply);
      } catch (err) {
        result.replaceChildren(err.status === 422 ? h('p', { class: 'error-text', role: 'alert', text: err.message }) : failureBox(err));
      } finally {
        save.disabled = false;
      }
    });
    const me = currentUser();
    const audit = (Array.isArray(cfg.auditLog) ? cfg.auditLog : []).slice(0, 8);
    body.replaceChildren(
      h('section', { class: 'panel', 'aria-labelledby': 'st-h' }, h('h2', { id: 'st-h', text: 'Staff access' }), form),
      cfg.enabled && me ? h('section', { class: 'panel', 'aria-labelledby': 'st-me-h' }, h('h2', { id: 'st-me-h', text: 'Signed in' }),
        h('p', {}, icon('user'), ` ${me.name || me.username} · ${roleName(me)}`),
        h('button', { type: 'button', class: 'btn', onclick: () => signOut() }, icon('sign-out'), h('span', { text: 'Sign out' }))) : null,
      audit.length ? h('section', { class: 'panel', 'aria-labelledby': 'st-log-h' }, h('h2', { id: 'st-log-h', text: 'Latest activity' }),
        h('ul', { class: 'plain-list audit-list' }, audit.map((a) => h('li', { class: 'small' },
          h('span', { class: 'muted', text: `${localTime(a.ts)} · ` }), h('span', { text: `${a.actor}: ${a.event}` }))))) : null);
  };

  const load = async () => {
    try {
      paint(await suite.staffConfig());
    } catch (e) {
      body.replaceChildren(failureBox(e, load));
    }
  };
  load();
}
