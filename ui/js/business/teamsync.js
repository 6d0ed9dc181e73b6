// Team sync: export this engine's state to a file, import another engine's file (after a
// summary of what it will change, section by section, which the user confirms), and cloud
// sync through the team's room code and password. An import file is either an export of
// another engine (its sections are written here whole, only those the user keeps ticked) or a
// list of recorded actions ({"actions": [...]}) that the engine replays as they are.
import { h, clear, notify } from '../core/dom.js';
import { getJson } from '../core/api.js';
import { may } from '../suite/access.js';
import { suite } from '../suite/client.js';
import { field, input, checkbox, secretField, panel, busyButton, statusLine, trimmed } from './forms.js';

const MAX_IMPORT_BYTES = 64 * 1024 * 1024;

export function render(root, ctx) {
  root.append(exportPanel(ctx), importPanel(), cloudPanel(ctx));
}

function exportPanel(ctx) {
  const status = statusLine();
  const save = busyButton('Export to a file', async () => {
    try {
      const doc = await suite.syncExport();
      const stamp = String(doc.exportedAt || new Date().toISOString()).replace(/[^0-9]/g, '').slice(0, 14);
      const blob = new Blob([JSON.stringify(doc, null, 2)], { type: 'application/json' });
      const a = h('a', { href: URL.createObjectURL(blob), download: `quarlo-team-sync-${stamp}.json` });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(a.href), 10000);
      status.say('Exported. Import the file on the other PC under Business → Team sync.', 'ok');
    } catch (e) {
      status.say(e.message, 'error');
    }
  }, { kind: 'primary', iconName: 'download', busyLabel: 'Exporting…' });
  return panel('Export', h('p', { class: 'muted', text: 'Everything in this app (subscriptions, queue, progress, settings) '
    + 'as one file for another PC of your team.' }), may('canExport') ? h('div', { class: 'biz-actions' }, save)
    : h('p', { class: 'muted small', text: 'Your role may not export.' }), status.el);
}

const count = (v) => (Array.isArray(v) ? v.length : v && typeof v === 'object' ? Object.keys(v).length : v === undefined ? 0 : 1);
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// What writing `theirs` over `ours` changes, one line a section.
export function planImport(doc, current) {
  if (doc && Array.isArray(doc.actions)) {
    const actions = doc.actions.filter((a) => a && typeof a === 'object' && typeof a.path === 'string');
    return { kind: 'actions', actions, lines: actions.slice(0, 50).map((a) => `${String(a.method || 'POST').toUpperCase()} ${a.path}`) };
  }
  if (!doc || typeof doc.state !== 'object' || !doc.state) return null;
  const sections = Object.keys(doc.state).filter((k) => k !== 'ok').sort();
  const changes = [];
  for (const name of sections) {
    const theirs = doc.state[name];
    const ours = current ? current[name] : undefined;
    if (same(theirs, ours)) continue;
    let text;
    if (Array.isArray(theirs) && Array.isArray(ours)) {
      const mine = new Set(ours.map((x) => JSON.stringify(x)));
      const other = new Set(theirs.map((x) => JSON.stringify(x)));
      const added = [...other].filter((x) => !mine.has(x)).length;
      const removed = [...mine].filter((x) => !other.has(x)).length;
      text = `${name}: ${ours.length} → ${theirs.length} items (${added} new or changed, ${removed} replaced or removed)`;
    } else if (ours === undefined) {
      text = `${name}: new here (${count(theirs)} entries)`;
    } else {
      text = `${name}: replaced (${count(ours)} → ${count(theirs)} entries)`;
    }
    changes.push({ name, text, data: theirs });
  }
  return { kind: 'state', from: doc.appName ? `${doc.appName} ${doc.version || ''} (exported ${doc.exportedAt || 'at an unknown time'})` : '',
    changes };
}

function importPanel() {
  const status = statusLine();
  const fileInput = h('input', { type: 'file', accept: 'application/json,.json' });
  const summary = h('div');
  fileInput.addEventListener('change', async () => {
    clear(summary);
    status.say('');
    const file = fileInput.files && fileInput.files[0];
    if (!file) return;
    if (file.size > MAX_IMPORT_BYTES) {
      status.say('This file is too large to be a team sync export.', 'error');
      return;
    }
    let doc;
    try {
      doc = JSON.parse(await file.text());
    } catch {
      status.say('This file is not a team sync export (it is not JSON). Choose the file another PC exported.', 'error');
      return;
    }
    let current = null;
    try {
      current = await getJson('/api/state');
    } catch (e) {
      status.say(e.message, 'error');
      return;
    }
    const plan = planImport(doc, current);
    if (!plan) {
      status.say('This file is not a team sync export. Choose the file another PC exported.', 'error');
      return;
    }
    showPlan(plan);
  });

  const showPlan = (plan) => {
    if (plan.kind === 'state' && !plan.changes.length) {
      summary.append(h('p', { class: 'muted', text: 'Nothing to change: this PC already has everything in the file.' }));
      return;
    }
    const ticks = plan.kind === 'state' ? plan.changes.map((c) => ({ c, ...checkbox(c.text, true) })) : [];
    const apply = busyButton('Import these changes', async () => {
      const actions = plan.kind === 'actions' ? plan.actions
        : ticks.filter((t) => t.box.checked).map((t) => ({ method: 'POST', path: '/api/state/put',
          body: { section: t.c.name, data: t.c.data } }));
      if (!actions.length) {
        status.say('Nothing ticked, nothing imported.', 'info');
        return;
      }
      try {
        const reply = await suite.syncImport(actions);
        status.say(`Imported: ${reply.appliedCount ?? actions.length} change${(reply.appliedCount ?? actions.length) === 1 ? '' : 's'} applied.`, 'ok');
        notify('Team sync import finished.');
        clear(summary);
        fileInput.value = '';
      } catch (e) {
        status.say(e.message, 'error');
      }
    }, { kind: 'primary', iconName: 'upload', busyLabel: 'Importing…' });
    summary.append(h('div', { class: 'panel', role: 'region', 'aria-label': 'What the import will change' },
      h('h3', { text: 'Before you import' }),
      plan.from ? h('p', { class: 'muted small', text: `From ${plan.from}.` }) : null,
      plan.kind === 'state'
        ? [h('p', { text: 'These parts of this PC will be replaced by the file\'s. Untick any you want to keep as they are.' }),
          ticks.map((t) => t.el)]
        : [h('p', { text: `The file holds ${plan.actions.length} recorded change${plan.actions.length === 1 ? '' : 's'}, replayed in order:` }),
          h('ul', { class: 'biz-summary' }, plan.lines.map((l) => h('li', { text: l })),
            plan.actions.length > plan.lines.length ? h('li', { text: `and ${plan.actions.length - plan.lines.length} more` }) : null)],
      h('div', { class: 'biz-actions' }, apply,
        h('button', { type: 'button', class: 'btn', onclick: () => { clear(summary); fileInput.value = ''; } }, 'Cancel'))));
  };
  return panel('Import', field('Team sync file', fileInput, 'Choose a file exported on another PC. You will see what changes first.'),
    summary, status.el);
}

function cloudPanel(ctx) {
  const status = statusLine();
  const view = ctx.info.integrations || {};
  const code = input(view.syncRoomCode || '', { autocomplete: 'off', autocapitalize: 'characters' });
  const pass = secretField('Team sync password', { configured: !!view.syncPasskeyConfigured });
  const last = h('p', { class: 'muted small', text: view.lastCloudSyncAt ? `Last cloud sync: ${view.lastCloudSyncAt}` : 'Not synced through the cloud yet.' });
  const now = busyButton('Sync now', async () => {
    try {
      const reply = await suite.cloudSyncNow(trimmed(code).toUpperCase(), trimmed(pass.control));
      status.say(reply.message || 'Cloud sync completed.', 'ok');
      last.textContent = `Last cloud sync: today ${reply.syncedAt || ''}`.trim();
    } catch (e) {
      status.say(e.message, 'error');
    }
  }, { kind: 'primary', iconName: 'exchange', busyLabel: 'Syncing…' });
  return panel('Cloud sync', h('p', { class: 'muted', text: 'Phones of your team anywhere reach this PC through the vendor\'s relay, '
    + 'with the same code and password.' }), h('div', { class: 'biz-grid' }, field('Team sync code', code), pass.el),
  last, h('div', { class: 'biz-actions' }, now), status.el);
}
