// What the signed-in staff member may see: the staff access configuration the engine
// published, the current user, and the screens and suite tabs their role allows
// (`allowedViews`, `allowedSuiteTabs`, where "*" means all). With staff access off every
// screen is open. The engine enforces the rights; this only keeps unusable screens out of
// sight. The role lists name screens by their route.

// The markers the built-in roles use instead of lists, as this app's screens.
const VIEW_PRESETS = {
  __preset_frontdesk__: ['discover', 'podcast', 'library', 'queue', 'downloads', 'music', 'radio'],
  __preset_finance__: ['discover', 'podcast', 'library', 'downloads'],
  0: ['discover', 'podcast'],
};
// Suite screens and the tab that opens each.
const SUITE_SCREENS = { backups: 'backups', updates: 'updates', support: 'support' };
// Tabs that belong to the Business area; a role with any of them may open it.
export const BUSINESS_TABS = ['business', 'customers', 'hardware', 'messaging', 'payments', 'sync',
  'integrations', 'staff'];

let config = null;
const bus = new EventTarget();

export function setStaffConfig(value) {
  config = value && typeof value === 'object' ? value : null;
  bus.dispatchEvent(new Event('change'));
}

export function onStaffChange(fn) {
  bus.addEventListener('change', fn);
  return () => bus.removeEventListener('change', fn);
}

export function staffConfig() {
  return config;
}

export function staffOn() {
  return !!(config && config.enabled);
}

// The signed-in user (with staff access off, the built-in owner), or null.
export function currentUser() {
  return (config && config.currentUser) || null;
}

export function signedIn() {
  return staffOn() && !!currentUser();
}

function roleOf(user) {
  const roles = Array.isArray(config && config.roles) ? config.roles : [];
  const id = String((user && user.roleId) || '').toLowerCase();
  return roles.find((r) => r && String(r.id || '').toLowerCase() === id) || null;
}

export function roleName(user = currentUser()) {
  const role = roleOf(user);
  return (role && role.name) || (user && user.roleId) || 'Staff';
}

function fullAccess(user) {
  const role = roleOf(user);
  return String(user.roleId || '').toLowerCase() === 'admin' || !!(role && role.fullAccess);
}

// The list a user's screens come from: their own when they have custom rights, else the role's.
function listOf(user, key) {
  const role = roleOf(user);
  if (user.useCustomPermissions && Array.isArray(user[key])) return user[key];
  if (role && Array.isArray(role[key])) return role[key];
  return Array.isArray(user[key]) ? user[key] : [];
}

export function may(flag) {
  if (!staffOn()) return true;
  const user = currentUser();
  if (!user) return false;
  if (fullAccess(user)) return true;
  const role = roleOf(user);
  const actions = user.useCustomPermissions && user.actions ? user.actions : role && role.actions;
  return !!(actions && actions[flag]);
}

export function mayUseTab(tab) {
  if (!staffOn()) return true;
  const user = currentUser();
  if (!user) return false;
  if (fullAccess(user)) return true;
  const tabs = listOf(user, 'allowedSuiteTabs').map(String);
  return tabs.includes('*') || tabs.includes(tab);
}

// Whether the screen of route `name` is shown. Without a sign-in (staff access on, reads
// open) the podcast screens stay visible and the suite screens ask for a sign-in.
export function mayView(name) {
  if (!staffOn()) return true;
  const user = currentUser();
  if (name === 'business') return BUSINESS_TABS.some((t) => mayUseTab(t));
  if (SUITE_SCREENS[name]) return !user || mayUseTab(SUITE_SCREENS[name]);
  if (name === 'staff-access') return !user || may('canManageUsers');
  if (!user) return true;
  if (fullAccess(user)) return true;
  const views = new Set();
  for (const v of listOf(user, 'allowedViews').map(String)) {
    if (v === '*') return true;
    for (const name2 of VIEW_PRESETS[v] || [v]) views.add(name2);
  }
  // A podcast's page belongs to the screens that list podcasts.
  if (name === 'podcast') return views.has('podcast') || views.has('discover') || views.has('library');
  return views.has(name);
}

// The first main screen the user may open, for a refused address.
export function firstAllowedView(order) {
  return order.find((n) => mayView(n)) || 'discover';
}
