// The Backups screen: the state at a glance (last and next backup, where the copies go,
// the last problem in words), "Back up now" with the progress the engine reports, the saved
// copies with restore and download, restore from a file or the vault, and the set-up form.
import { h, icon, button, fmtBytes, spinner } from '../../core/dom.js';
import { suite } from '../client.js';
import { screenHead, failureBox, progressBar, localTime, busy } from '../widgets.js';
import { backupSettingsPanel } from './backup-settings.js';
import { restoreWithUndo, fileAsBase64, saveBase64 } from './backup-restore.js';
import { refreshAlerts } from '../alerts.js';

const PROGRESS_MS = 400;
const STATUS_WORDS = { ok: 'Saved', warning: 'Saved, with a problem', error: 'Failed', never: 'No backup yet' };

function glance(c) {
  const row = (label, value, id) => h('div', { class: 'glance-row' }, h('dt', { text: label }), h('dd', { id, text: value }));
  const where = [`This PC: ${c.localFolder}`];
  if (c.networkFolder) where.push(`Second folder: ${c.networkFolder}`);
  where.push(c.remoteCloudEnabled ? `Vault: on${c.lastCloudBackupAt ? `, last copy ${localTime(c.lastCloudBackupAt)}` : ''}` : 'Vault: off');
  const state = c.lastBackupStatus || 'never';
  return h('div', { class: `backup-glance status-${state}` },
    h('p', { class: 'glance-state', id: 'bk-state' }, icon(state === 'ok' ? 'check' : state === 'never' ? 'clock-o' : 'exclamation-triangle'),
      h('span', { text: ` ${STATUS_WORDS[state] || state}` })),
    h('dl', { class: 'glance' },
      row('Last backup', c.lastBackupAt ? localTime(c.lastBackupAt) : 'Never', 'bk-last'),
      row('Next backup', c.enabled ? (c.nextBackupAt ? localTime(c.nextBackupAt) : 'Soon') : 'Automatic backups are off', 'bk-next'),
      row('Copies go to', where.join(' · '), 'bk-where'),
      row('Password', c.passphraseConfigured ? 'Saved on this PC' : 'Not set yet', 'bk-pass-state')),
    c.lastBackupMessage ? h('p', { class: state === 'ok' ? 'muted small' : 'warning-text', id: 'bk-message', text: c.lastBackupMessage }) : null);
}

function activityWords(a) {
  const what = a.operation === 'restore' ? 'Restoring' : 'Backing up';
  const size = a.bytesTotal ? ` — ${fmtBytes(a.bytesDone)} of ${fmtBytes(a.bytesTotal)}` : '';
  return `${what}: ${a.phase}${size}`;
}

export function renderBackups(root) {
  let disposed = false;
  let status = null;
  const outcome = h('div', { class: 'bk-outcome', id: 'bk-outcome', 'aria-live': 'polite' });
  const body = h('div', {}, spinner('Reading your backups…'));
  root.append(...screenHead('database', 'Backups'), outcome, body);

  const report = (kind, text) => {
    outcome.replaceChildren(h('p', { class: `outcome ${kind}`, role: kind === 'error' ? 'alert' : 'status' },
      icon(kind === 'error' ? 'exclamation-triangle' : 'check'), h('span', { text: ` ${text}` })));
  };

  const load = async () => {
    try {
      status = await suite.backupStatus();
      if (!disposed) paint();
    } catch (e) {
      body.replaceChildren(failureBox(e, load));
    }
  };

  // Follows the engine's progress while `work` runs.
  const withProgress = async (bar, work) => {
    let polling = true;
    const poll = async () => {
      while (polling && !disposed) {
        try {
          const s = await suite.backupStatus();
          const a = (s.activity || [])[0];
          if (a && polling) bar.set(a.bytesDone, a.bytesTotal, activityWords(a));
        } catch {
          // The work's own reply tells what happened.
        }
        await new Promise((r) => setTimeout(r, PROGRESS_MS));
      }
    };
    bar.el.hidden = false;
    bar.set(0, 0, 'Starting…');
    poll();
    try {
      return await work();
    } finally {
      polling = false;
      bar.el.hidden = true;
    }
  };

  const paint = () => {
    const c = status.config;
    const bar = progressBar('Backup progress');
    bar.el.hidden = true;
    const runPass = h('input', { type: 'password', id: 'bk-run-pass', autocomplete: 'off' });
    const run = button('Back up now', async () => {
      outcome.replaceChildren();
      try {
        const reply = await busy(run, () => withProgress(bar, () => suite.backUpNow(runPass.value ? { passphrase: runPass.value } : {})));
        runPass.value = '';
        report(reply.status === 'ok' ? 'ok' : 'warning', `${reply.message} ${fmtBytes(reply.sizeBytes)}, ${reply.packedFiles} file(s).`);
        refreshAlerts();
        load();
      } catch (e) {
        if (e.denied || e.signInRequired) outcome.replaceChildren(failureBox(e));
        else report('error', e.message);
        load();
      }
    }, { iconName: 'database', kind: 'primary', id: 'bk-run' });

    const restoreBox = (label, restoreBody, viaVault = false) => restoreWithUndo({
      label, body: restoreBody, viaVault, configured: c.passphraseConfigured, report,
      progress: (t) => report('busy', t),
    }).then((done) => { if (done) load(); });

    const copies = (status.backups || []).filter((b) => b && b.fileName);
    const list = copies.length ? h('ul', { class: 'plain-list backup-list', id: 'bk-list' }, copies.map((b) => {
      const when = localTime(b.modifiedAt, { seconds: true }) || b.fileName;
      const label = `${when} · ${fmtBytes(b.sizeBytes)} · ${b.location}`;
      const source = b.location === 'On This Device' ? 'local' : 'network';
      const restoreBtn = button('Restore', () => restoreBox(label, { filePath: b.fullPath }),
        { kind: 'small', 'aria-label': `Restore the backup of ${when}` });
      const download = button('Download', async () => {
        try {
          const reply = await busy(download, () => suite.downloadBackup(source, b.fileName));
          saveBase64(reply.fileName, reply.dataBase64);
        } catch (e) {
          report('error', e.message);
        }
      }, { kind: 'small', iconName: 'download', 'aria-label': `Download the backup of ${when}` });
      return h('li', { class: 'list-row backup-row', dataset: { file: b.fileName } },
        h('div', { class: 'grow' }, h('p', { class: 'strong', text: when }),
          h('p', { class: 'muted small', text: `${fmtBytes(b.sizeBytes)} · ${b.location}${b.matchesApp ? '' : ' · from another app'}` })),
        h('div', { class: 'row wrap' }, restoreBtn, download));
    })) : h('p', { class: 'muted', id: 'bk-list-empty', text: 'No saved backups yet. Press "Back up now" to make the first one.' });

    const upload = h('input', { type: 'file', id: 'bk-upload', accept: '.qrlbkp' });
    upload.addEventListener('change', async () => {
      const file = upload.files && upload.files[0];
      if (!file) return;
      try {
        const dataBase64 = await fileAsBase64(file);
        await restoreBox(`${file.name} (${fmtBytes(file.size)}, from your files)`, { dataBase64 });
      } catch (e) {
        report('error', e.message);
      } finally {
        upload.value = '';
      }
    });
    const vaultList = h('div', { id: 'bk-vault-list' });
    const vaultBtn = button('Show backups in the vault', async () => {
      try {
        const reply = await busy(vaultBtn, () => suite.vaultStatus({}));
        const items = Array.isArray(reply.backups) ? reply.backups : [];
        vaultList.replaceChildren(items.length ? h('ul', { class: 'plain-list' }, items.map((v) => {
          const name = v.filename || v.fileName || v.id;
          return h('li', { class: 'list-row' }, h('div', { class: 'grow' }, h('p', { text: name }),
            h('p', { class: 'muted small', text: v.sizeBytes ? fmtBytes(v.sizeBytes) : '' })),
          button('Restore', () => restoreBox(`${name} (in the vault)`, { backupId: String(v.id) }, true), { kind: 'small' }));
        })) : h('p', { class: 'muted', text: 'The vault holds no backups of this account yet.' }));
      } catch (e) {
        vaultList.replaceChildren(failureBox(e));
      }
    }, { kind: 'small', iconName: 'cloud' });

    body.replaceChildren(
      h('section', { class: 'panel', 'aria-labelledby': 'bk-now-h' }, h('h2', { id: 'bk-now-h', text: 'At a glance' }),
        glance(c),
        c.passphraseConfigured ? null : h('div', { class: 'field' }, h('label', { for: 'bk-run-pass', text: 'Backup password for this backup' }), runPass,
          h('p', { class: 'muted small', text: 'It is kept on this PC for the next backups; you can change it below.' })),
        h('div', { class: 'row wrap' }, run), bar.el),
      h('section', { class: 'panel', 'aria-labelledby': 'bk-list-h' }, h('h2', { id: 'bk-list-h', text: 'Saved backups' }), list),
      h('section', { class: 'panel', 'aria-labelledby': 'bk-other-h' }, h('h2', { id: 'bk-other-h', text: 'Restore from elsewhere' }),
        h('div', { class: 'field' }, h('label', { for: 'bk-upload', text: 'A backup file (.qrlbkp)' }), upload),
        c.remoteCloudEnabled || c.cloudEmail ? h('div', {}, vaultBtn, vaultList) : h('p', { class: 'muted small', text: 'Turn on the vault below to restore from it.' })),
      backupSettingsPanel(status, (reply) => { status = reply; paint(); }));
  };

  load();
  return () => { disposed = true; };
}

