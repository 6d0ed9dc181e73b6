// Who may see which part of the Business area: the signed-in staff user's suite tabs and
// permission flags, worked out from the staff configuration the engine gives (the engine's
// gate still decides every request; this only keeps screens a role cannot use out of view).
const FLAGS = ['canCreate', 'canEdit', 'canDelete', 'canExport', 'canPrint', 'canViewFinancials',
  'canManageSettings', 'canManageUsers'];

const lower = (v) => String(v || '').toLowerCase();

// `config` is the reply of GET /api/quarlo/rbac/config.
export function accessOf(config) {
  const enabled = !!(config && config.enabled);
  const user = config && config.currentUser;
  if (!enabled) return everything(false, user);
  if (!user || user.active === false) return { enabled, user: null, tabs: [], flags: {}, all: false };
  const role = (config.roles || []).find((r) => r && lower(r.id) === lower(user.roleId));
  if ((role && role.fullAccess) || lower(user.roleId) === 'admin') return everything(true, user);
  const custom = user.useCustomPermissions && user.actions && typeof user.actions === 'object';
  const actions = custom ? user.actions : (role && role.actions) || {};
  const flags = Object.fromEntries(FLAGS.map((f) => [f, actions[f] === true]));
  const tabs = (user.useCustomPermissions ? user.allowedSuiteTabs : role && role.allowedSuiteTabs) || [];
  return { enabled, user, tabs: tabs.map(lower), flags, all: tabs.includes('*') };
}

function everything(enabled, user) {
  return { enabled, user: user || null, tabs: ['*'], flags: Object.fromEntries(FLAGS.map((f) => [f, true])), all: true };
}

export function mayOpen(access, tab) {
  return access.all || access.tabs.includes(tab);
}
