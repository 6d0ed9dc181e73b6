// Staff & roles: whether staff access is on (with the way to its switch), the staff users (add, suspend,
// reset a PIN), the roles with their permissions and the screens they see, and the audit
// log. Every change is one save of the whole staff configuration, as the engine takes it;
// PINs travel only in that save and are never shown.
import { h, icon, clear, notify, spinner } from '../core/dom.js';
import { setStaffConfig } from '../suite/access.js';
import { failureBox } from '../suite/widgets.js';
import { suite, setSessionToken } from '../suite/client.js';
import { field, input, select, checkbox, panel, busyButton, statusLine, trimmed } from './forms.js';

export const FLAG_LABELS = [
  ['canCreate', 'Create records'], ['canEdit', 'Edit records'], ['canDelete', 'Delete records'],
  ['canExport', 'Export'], ['canPrint', 'Print'], ['canViewFinancials', 'See financials'],
  ['canManageSettings', 'Manage settings'], ['canManageUsers', 'Manage staff'],
];
export const SUITE_TABS = [
  ['customers', 'Customers'], ['messaging', 'Messaging'], ['hardware', 'Hardware'], ['payments', 'Payments'],
  ['sync', 'Team sync'], ['integrations', 'Integrations'], ['staff', 'Staff & roles'],
  ['backups', 'Backups'], ['updates', 'Updates'], ['support', 'Help & support'], ['about', 'About'],
];
const VIEWS = [['discover', 'Discover'], ['library', 'Library'], ['queue', 'Queue'], ['downloads', 'Downloads'],
  ['music', 'Music'], ['radio', 'Radio'], ['settings', 'Settings'], ['business', 'Business']];
const PIN_RULE = /^\d{4,8}$/;

// The users as the save takes them back: what the engine showed, without its display flags.
const usersForSave = (config) => (config.users || []).filter((u) => u && typeof u === 'object')
  .map(({ hasPin, ...u }) => u);

export function render(root) {
  let config = null;
  const status = statusLine();
  const body = h('div', {}, spinner('Loading staff access…'));
  root.append(body, status.el);

  const save = async (changes, note) => {
    const reply = await suite.saveStaff({ enabled: config.enabled, requireLoginOnStart: config.requireLoginOnStart,
      autoLockMinutes: config.autoLockMinutes, roles: config.roles, users: usersForSave(config), ...changes,
      auditNote: note });
    if (reply.token) setSessionToken(reply.token);
    setStaffConfig(reply);
    config = reply;
    paint();
    return reply;
  };
  const guarded = (work, done) => async () => {
    try {
      await work();
      if (done) status.say(done, 'ok');
    } catch (e) {
      status.say(e.message, 'error');
    }
  };

  const paint = () => {
    clear(body).append(accessPanel(config), usersPanel(config, save, guarded),
      rolesPanel(config, save, guarded), auditPanel(config));
  };
  const load = async () => {
    try {
      config = await suite.staffConfig();
      paint();
    } catch (e) {
      clear(body).append(failureBox(e, load));
    }
  };
  load();
}

// Whether staff access is on, and the way to its switch, the owner's PIN and the lock rules
// (Settings → Staff sign-in, where a single owner finds them too).
function accessPanel(config) {
  return panel('Staff access', config.enabled
    ? h('p', {}, h('span', { class: 'biz-badge', text: 'On' }), ' Staff sign in with their PIN; each role sees only its screens.')
    : h('p', { class: 'muted', text: 'Off: everyone on this PC uses the app as the owner. Turn it on to give staff their '
      + 'own sign-in and limit what each role can see and do.' }),
  h('div', { class: 'biz-actions' }, h('a', { class: 'btn primary', href: '#/staff-access' }, icon('lock'),
    h('span', { text: config.enabled ? 'Sign-in rules and the owner\'s PIN' : 'Turn staff access on' }))));
}

function usersPanel(config, save, guarded) {
  const roles = (config.roles || []).filter((r) => r && typeof r === 'object');
  const roleName = (id) => (roles.find((r) => String(r.id).toLowerCase() === String(id).toLowerCase()) || { name: id }).name;
  const users = usersForSave(config);
  const pinFor = {};
  const list = h('ul', { class: 'biz-list', 'aria-label': 'Staff users' }, (config.users || []).filter((u) => u && typeof u === 'object')
    .map((u) => {
      const active = u.active !== false;
      const newPin = input('', { type: 'password', inputmode: 'numeric', autocomplete: 'new-password', maxlength: 8,
        'aria-label': `New PIN for ${u.name}`, placeholder: 'New PIN' });
      pinFor[u.id] = newPin;
      return h('li', { dataset: { user: u.id } },
        h('div', { class: 'biz-main' }, h('strong', { text: u.name || u.username }),
          h('span', { class: 'muted small', text: `${u.username || ''} · ${roleName(u.roleId)}${u.hasPin ? '' : ' · no PIN yet'}` })),
        h('span', { class: `biz-badge${active ? '' : ' off'}`, text: active ? 'Active' : 'Suspended' }),
        busyButton(active ? 'Suspend' : 'Reactivate', guarded(() => save({ users: users.map((x) => (x.id === u.id
          ? { ...x, active: !active } : x)) }, `${active ? 'Suspended' : 'Reactivated'} ${u.name}`),
        `${u.name} is ${active ? 'suspended' : 'active again'}.`), { kind: 'small', busyLabel: 'Saving…' }),
        newPin,
        busyButton('Set PIN', guarded(async () => {
          const p = trimmed(newPin);
          if (!PIN_RULE.test(p)) throw new Error('A PIN is 4 to 8 digits.');
          await save({ users: users.map((x) => (x.id === u.id ? { ...x, pin: p } : x)) }, `Reset the PIN of ${u.name}`);
        }, `New PIN saved for ${u.name}.`), { kind: 'small', busyLabel: 'Saving…' }));
    }));
  const name = input('', { autocomplete: 'off' });
  const username = input('', { autocomplete: 'off', autocapitalize: 'none' });
  const role = select(roles.map((r) => [r.id, r.name]), 'cashier');
  const pin = input('', { type: 'password', inputmode: 'numeric', autocomplete: 'new-password', maxlength: 8 });
  const add = busyButton('Add staff user', guarded(async () => {
    const n = trimmed(name);
    const un = trimmed(username).toLowerCase();
    if (!n || !un) throw new Error('Enter the person\'s name and a user name to sign in with.');
    if (users.some((u) => String(u.username || '').toLowerCase() === un)) throw new Error(`The user name "${un}" is taken.`);
    if (!PIN_RULE.test(trimmed(pin))) throw new Error('A PIN is 4 to 8 digits.');
    await save({ users: [...users, { name: n, username: un, roleId: role.value, pin: trimmed(pin), active: true,
      useCustomPermissions: false }] }, `Added staff user ${n}`);
    notify(`${n} can now sign in.`);
  }, 'Staff user added.'), { kind: 'primary', iconName: 'user', busyLabel: 'Adding…' });
  return panel('Staff users', list, h('h3', { text: 'Add a staff user' }),
    h('div', { class: 'biz-grid' }, field('Name', name), field('User name', username), field('Role', role), field('PIN (4–8 digits)', pin)),
    h('div', { class: 'biz-actions' }, add));
}

function rolesPanel(config, save, guarded) {
  const roles = (config.roles || []).filter((r) => r && typeof r === 'object');
  const pick = select(roles.filter((r) => !r.fullAccess).map((r) => [r.id, r.name]), '');
  const editor = h('div');
  const paint = () => {
    const role = roles.find((r) => r.id === pick.value);
    if (!role) {
      clear(editor);
      return;
    }
    const flags = FLAG_LABELS.map(([key, label]) => ({ key, ...checkbox(label, role.actions && role.actions[key] === true) }));
    const allTabs = (role.allowedSuiteTabs || []).includes('*');
    const tabs = SUITE_TABS.map(([key, label]) => ({ key, ...checkbox(label, allTabs || (role.allowedSuiteTabs || []).includes(key)) }));
    const allViews = (role.allowedViews || []).includes('*');
    const views = VIEWS.map(([key, label]) => ({ key, ...checkbox(label, allViews || (role.allowedViews || []).includes(key)) }));
    const keep = busyButton('Save role', guarded(() => {
      const picked = (list) => list.filter((c) => c.box.checked).map((c) => c.key);
      const updated = { ...role, actions: Object.fromEntries(flags.map((c) => [c.key, c.box.checked])),
        allowedSuiteTabs: picked(tabs), allowedViews: picked(views) };
      return save({ roles: roles.map((r) => (r.id === role.id ? updated : r)) }, `Changed the permissions of ${role.name}`);
    }, `${role.name} saved.`), { kind: 'primary', iconName: 'floppy-o', busyLabel: 'Saving…' });
    clear(editor).append(h('p', { class: 'muted small', text: role.description || '' }),
      h('fieldset', {}, h('legend', { text: 'May' }), h('div', { class: 'biz-perms' }, flags.map((c) => c.el))),
      h('fieldset', {}, h('legend', { text: 'Sees these app screens' }), h('div', { class: 'biz-perms' }, views.map((c) => c.el))),
      h('fieldset', {}, h('legend', { text: 'Sees these business and suite screens' }), h('div', { class: 'biz-perms' }, tabs.map((c) => c.el))),
      h('div', { class: 'biz-actions' }, keep));
  };
  pick.addEventListener('change', paint);
  paint();
  return panel('Roles and permissions', h('p', { class: 'muted', text: 'The Owner / Administrator role may do everything. '
    + 'Choose another role to change what it may do and see.' }), field('Role', pick), editor);
}

function auditPanel(config) {
  const log = (config.auditLog || []).filter((e) => e && typeof e === 'object');
  return panel('Audit log', log.length
    ? h('div', { class: 'biz-table-wrap' }, h('table', { class: 'biz-table' },
      h('thead', {}, h('tr', {}, ['When', 'Who', 'What'].map((t) => h('th', { scope: 'col', text: t })))),
      h('tbody', {}, log.slice(0, 100).map((e) => h('tr', {}, [e.ts, e.actor, e.event].map((v) => h('td', { text: v || '' })))))))
    : h('p', { class: 'muted', text: 'Nothing recorded yet.' }));
}
