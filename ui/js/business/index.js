// The Business area (staff and roles, business profile and customers, messaging, hardware,
// payments, team sync, integration settings). Loaded only when opened, by a dynamic import
// from ui/js/suite/nav.js; `renderBusiness(root, param)` draws it like any other screen.
import { h, icon } from '../core/dom.js';

export function renderBusiness(root) {
  root.append(
    h('header', { class: 'view-head' }, h('h1', {}, icon('briefcase'), ' Business')),
    h('section', { class: 'panel suite-empty' },
      h('h2', { text: 'The Business area is coming' }),
      h('p', { class: 'muted', text: 'Staff and roles, your business profile and customers, messaging, '
        + 'printers, payments and team sync will be managed here.' })));
}
