// The Business area (staff and roles, business profile and customers, messaging, hardware,
// payments, team sync, integration settings). Loaded only when opened, by a dynamic import
// from ui/js/suite/nav.js; `renderBusiness(root, param)` draws it like any other screen,
// "#/business/<tab>" picking the tab. Each tab is a module of its own, loaded when shown,
// exporting `render(root, ctx)` (ctx: the suite's information reply and a way to read it
// again; what the signed-in user may do comes from ../suite/access.js); it may return a clean-up function.
import { h, icon, clear, spinner } from '../core/dom.js';
import { failureBox } from '../suite/widgets.js';
import { go } from '../core/router.js';
import { suite } from '../suite/client.js';
import { may, mayUseTab, staffOn } from '../suite/access.js';
import { installStyles } from './styles.js';

// id (the suite tab name roles list), label, icon, who may open it beyond the tab, module.
const TABS = [
  { id: 'staff', label: 'Staff & roles', iconName: 'users', load: () => import('./staff.js'),
    allowed: () => may('canManageUsers') },
  { id: 'customers', label: 'Customers', iconName: 'address-book', load: () => import('./customers.js') },
  { id: 'messaging', label: 'Messaging', iconName: 'comments', load: () => import('./messaging.js') },
  { id: 'hardware', label: 'Hardware', iconName: 'print', load: () => import('./hardware.js') },
  { id: 'payments', label: 'Payments', iconName: 'credit-card', load: () => import('./payments.js'),
    allowed: () => may('canCreate') },
  { id: 'sync', label: 'Team sync', iconName: 'exchange', load: () => import('./teamsync.js') },
  { id: 'integrations', label: 'Integrations', iconName: 'plug', load: () => import('./integrations.js'),
    allowed: () => may('canManageSettings') },
];

export function visibleTabs() {
  return TABS.filter((t) => mayUseTab(t.id) && (!t.allowed || t.allowed()));
}

export function renderBusiness(root, param) {
  installStyles();
  let disposed = false;
  let cleanup = null;
  const body = h('div', { class: 'biz-body' });
  root.append(h('header', { class: 'view-head' }, h('h1', {}, icon('briefcase'), ' Business')), body);

  const show = async () => {
    clear(body).append(spinner('Opening the Business area…'));
    let info;
    try {
      info = await suite.info();
    } catch (e) {
      if (!disposed) clear(body).append(failureBox(e, show));
      return;
    }
    if (disposed) return;
    const tabs = visibleTabs();
    if (!tabs.length) {
      clear(body).append(h('section', { class: 'panel' },
        h('h2', { text: 'Nothing here for your role' }),
        h('p', { class: 'muted', text: 'Your staff role has no Business screens. Ask your administrator if you need one.' })));
      return;
    }
    const tab = tabs.find((t) => t.id === param) || tabs[0];
    const nav = h('nav', { class: 'chips biz-tabs', 'aria-label': 'Business sections' },
      tabs.map((t) => h('a', { class: 'chip', href: `#/business/${t.id}`,
        'aria-current': t.id === tab.id ? 'page' : null }, icon(t.iconName), ` ${t.label}`)));
    const pane = h('div', { class: 'biz-pane' }, spinner(`Opening ${tab.label}…`));
    clear(body).append(nav, pane);
    const ctx = {
      staffOn: staffOn(),
      info,
      async refreshInfo() {
        ctx.info = await suite.info();
        return ctx.info;
      },
      open: (id) => go('business', id),
    };
    try {
      const mod = await tab.load();
      if (disposed) return;
      clear(pane);
      const result = mod.render(pane, ctx);
      if (typeof result === 'function') cleanup = result;
    } catch (e) {
      if (!disposed) clear(pane).append(failureBox(e, show));
    }
  };
  show();
  return () => {
    disposed = true;
    if (cleanup) cleanup();
  };
}
