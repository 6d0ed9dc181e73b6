// Integration settings: every group of the integrations record in one place, each saved on
// its own. After a save the masked view is read again, so what shows is what the engine keeps.
import { h, clear } from '../core/dom.js';
import { failureBox } from '../suite/widgets.js';
import { groupPanel, GROUP_ORDER } from './settings-groups.js';

export function render(root, ctx) {
  const paint = () => {
    const view = ctx.info.integrations || {};
    clear(root).append(
      h('p', { class: 'muted', text: 'Keys and passwords you save here stay on this PC. They are never shown again; '
        + 'leave a key field empty to keep the saved one.' }),
      ...GROUP_ORDER.map((id) => groupPanel(id, view, reload)));
  };
  const reload = async () => {
    try {
      await ctx.refreshInfo();
      paint();
    } catch (e) {
      clear(root).append(failureBox(e, reload));
    }
  };
  paint();
}
