// The suite's part of the Settings screen: the way to Backups, Updates, Help & support and
// Staff sign-in, each with its state in a few words, and the switch that shows the Business
// area. Entries the signed-in role may not use are left out.
import { h, icon } from '../core/dom.js';
import * as store from '../core/state.js';
import { notifyError } from '../core/dom.js';
import { suite } from './client.js';
import { mayView, staffOn, signedIn } from './access.js';
import { lastInfo, refreshAlerts, updateWords } from './alerts.js';
import { localTime } from './widgets.js';

const ENTRIES = [
  ['backups', 'database', 'Backups', 'Copies of your library, kept safe.'],
  ['updates', 'arrow-circle-up', 'Updates', ''],
  ['support', 'life-ring', 'Help & support', 'Ask Quarlo for help, see your requests.'],
  ['staff-access', 'lock', 'Staff sign-in', 'PINs and roles for a shared PC.'],
];

export function suiteSettingsPanel() {
  const lines = {};
  const items = ENTRIES.filter(([route]) => mayView(route)).map(([route, iconName, title, text]) => {
    lines[route] = h('span', { class: 'muted small', id: `suite-line-${route}`, text });
    return h('li', {}, h('a', { class: 'suite-link', href: `#/${route}` }, icon(iconName),
      h('span', { class: 'grow' }, h('strong', { text: title }), lines[route]), icon('chevron-right')));
  });
  const business = h('input', { type: 'checkbox', id: 'set-business', checked: !!store.settings().showBusinessArea });
  business.addEventListener('change', async () => {
    try {
      await store.saveSettings({ showBusinessArea: business.checked });
    } catch (e) {
      business.checked = !business.checked;
      notifyError(e);
    }
  });
  const el = h('section', { class: 'panel suite-settings', 'aria-labelledby': 'suite-set-h' },
    h('h2', { id: 'suite-set-h', text: 'App & data' }),
    h('ul', { class: 'plain-list suite-links' }, items),
    mayView('business') ? h('div', { class: 'field check' }, business, h('label', { for: 'set-business', text: 'Show the Business area' })) : null);

  const fill = (info) => {
    if (info && lines.updates) lines.updates.textContent = `Version ${info.version} · ${updateWords(info.update)}`;
  };
  fill(lastInfo());
  if (!lastInfo()) refreshAlerts().then(fill);
  if (lines.backups && (!staffOn() || signedIn())) {
    suite.backupStatus().then((s) => {
      const c = s.config;
      lines.backups.textContent = c.lastBackupAt ? `Last backup ${localTime(c.lastBackupAt)}${c.lastBackupStatus === 'ok' ? '' : ' — needs a look'}`
        : 'No backup yet';
    }).catch(() => {});
  }
  return el;
}
