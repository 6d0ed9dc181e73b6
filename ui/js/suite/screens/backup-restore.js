// Restoring a backup: from a saved copy, an uploaded file or the vault. Every restore is
// confirmed first, naming what is replaced, and is preceded by a backup of today's data;
// afterwards the app reloads its state and offers to undo (restoring that fresh copy).
import { h, notify } from '../../core/dom.js';
import { offerUndo } from '../../core/undo.js';
import { loadState } from '../../core/state.js';
import { suite } from '../client.js';
import { confirmDialog, localTime } from '../widgets.js';
import { refreshAlerts } from '../alerts.js';

// What a restore replaces, said once for every kind of source.
const REPLACED = 'Your subscriptions, queue, listening progress, bookmarks, settings and suite records on this '
  + 'PC are replaced by those in the backup. Backup settings of this PC are kept.';
const SAFETY = "A backup of today's data is made first, so you can undo the restore.";

function passwordField(configured) {
  const input = h('input', { type: 'password', id: 'restore-pass', autocomplete: 'off' });
  return {
    input,
    el: h('div', { class: 'field' }, h('label', { for: 'restore-pass', text: 'Backup password' }), input,
      h('p', { class: 'muted small', text: configured
        ? 'Leave empty to use the password saved on this PC; type it for a backup made with another one.'
        : 'The password the backup was made with. It also locks the copy of today\'s data and is saved as this PC\'s backup password.' })),
  };
}

// Asks, keeps a copy of today's data, restores, reloads the state and offers the undo.
// `source` is { label, body } (body without the password); `report(kind, text)` tells the
// outcome in the screen; `progress(text)` the step being done. Resolves true when restored.
export async function restoreWithUndo({ label, body, configured, report, progress, viaVault = false }) {
  const pass = passwordField(configured);
  const ok = await confirmDialog({
    title: 'Restore this backup?',
    lines: [`Backup: ${label}`, REPLACED, SAFETY],
    confirmLabel: 'Restore',
    danger: true,
    extra: pass.el,
  });
  if (!ok) return false;
  const passphrase = pass.input.value;
  let safety = null;
  try {
    progress("Keeping a copy of today's data…");
    // This PC's own password locks today's copy: a password typed for another PC's backup
    // must not replace it.
    safety = await suite.backUpNow(configured ? {} : { passphrase });
  } catch (e) {
    report('error', `The restore did not start: a copy of today's data could not be made. ${e.message}`);
    return false;
  }
  let reply;
  try {
    progress('Restoring…');
    const full = { ...body, passphrase };
    reply = viaVault ? await suite.vaultRestore(full) : await suite.restoreBackup(full);
  } catch (e) {
    report('error', `Nothing was restored. ${e.message}`);
    return false;
  }
  await reloadState();
  const when = localTime(reply.backupCreatedAt) || 'the backup';
  report('ok', `${reply.message} ${reply.restoredFiles} record file(s) from ${when} are back. `
    + `Today's data was kept in ${safety.fileName}.`);
  refreshAlerts();
  offerUndo('Backup restored.', () => undoRestore(safety, report));
  return true;
}

async function undoRestore(safety, report) {
  try {
    // Today's copy is locked with this PC's password, which the engine uses when none is given.
    await suite.restoreBackup({ filePath: safety.localPath });
    await reloadState();
    report('ok', `Restore undone: your data is as it was before (${safety.fileName}).`);
    notify('Restore undone.');
    refreshAlerts();
  } catch (e) {
    report('error', `The restore could not be undone. ${e.message} Your earlier data is in ${safety.fileName}.`);
  }
}

async function reloadState() {
  try {
    await loadState();
  } catch {
    // The next poll brings the restored data.
  }
}

// Reads a picked file as Base64 for the restore.
export function fileAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(new Error('The file could not be read. Pick it again.'));
    reader.onload = () => {
      const text = String(reader.result || '');
      resolve(text.slice(text.indexOf(',') + 1));
    };
    reader.readAsDataURL(file);
  });
}

// Saves a Base64 backup file through the browser's download.
export function saveBase64(fileName, dataBase64) {
  const bytes = Uint8Array.from(atob(dataBase64), (c) => c.charCodeAt(0));
  const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  const a = h('a', { href: url, download: fileName, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
