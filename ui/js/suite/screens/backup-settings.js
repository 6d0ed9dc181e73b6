// Setting up backups in one place: the backup password (typed twice, with a strength hint;
// never shown again once saved), how often and how many copies, the folder on this PC
// (picked or typed), a second folder from the drives found, and the vault.
import { h, button, notify } from '../../core/dom.js';
import { suite } from '../client.js';
import { field, checkField, select, busy, failureBox } from '../widgets.js';

const INTERVALS = [['hourly', 'Every hour'], ['6hours', 'Every 6 hours'], ['daily', 'Every day'], ['weekly', 'Every week']];

// A few words on how hard a password is to guess; the engine needs 4 characters at least.
export function strengthHint(text) {
  const t = String(text || '').trim();
  if (!t) return '';
  if (t.length < 4) return 'Too short: use at least 4 characters.';
  const kinds = [/[a-z]/, /[A-Z]/, /\d/, /[^A-Za-z0-9]/].filter((re) => re.test(t)).length;
  if (t.length >= 14 || (t.length >= 10 && kinds >= 3)) return 'Strong.';
  if (t.length >= 8 && kinds >= 2) return 'Fair: a longer password or a short sentence is stronger.';
  return 'Weak: anyone who gets a copy could guess it. Use 10 or more characters.';
}

export function backupSettingsPanel(status, onSaved) {
  const c = status.config;
  const pass = h('input', { type: 'password', autocomplete: 'new-password' });
  const again = h('input', { type: 'password', autocomplete: 'new-password' });
  const hint = h('p', { class: 'muted small', id: 'bk-pass-strength', 'aria-live': 'polite' });
  pass.addEventListener('input', () => { hint.textContent = strengthHint(pass.value); });
  const interval = select(INTERVALS, c.interval);
  const keep = h('input', { type: 'number', min: '3', max: '365', value: String(c.keepCount || 30), inputmode: 'numeric' });
  const local = h('input', { type: 'text', value: c.localFolder || '', autocomplete: 'off', spellcheck: 'false' });
  const network = h('input', { type: 'text', value: c.networkFolder || '', autocomplete: 'off', spellcheck: 'false' });
  const auto = checkField('bk-enabled', 'Back up automatically', c.enabled);
  const vault = checkField('bk-vault', 'Also keep each backup in the Quarlo vault', c.remoteCloudEnabled,
    'The vault stores the locked copy only; it never sees your password.');
  const email = h('input', { type: 'text', inputmode: 'email', autocomplete: 'email', value: c.cloudEmail || '' });
  const result = h('div', { class: 'form-result', 'aria-live': 'polite' });

  const pick = button('Choose…', async () => {
    try {
      const reply = await busy(pick, () => suite.pickBackupFolder(local.value));
      if (reply.ok && reply.path) local.value = reply.path;
      else notify('No folder was chosen. You can also type the folder.');
    } catch (e) {
      result.replaceChildren(failureBox(e));
    }
  }, { iconName: 'folder-open', kind: 'small', id: 'bk-pick' });

  const drives = Array.isArray(status.detectedDrives) ? status.detectedDrives : [];
  const driveButtons = drives.map((d) => button(`Use ${d.name}`, () => { network.value = d.path; },
    { kind: 'small', title: d.path }));

  const save = h('button', { type: 'submit', class: 'btn primary', id: 'bk-save' }, h('span', { text: 'Save backup settings' }));
  const form = h('form', { class: 'backup-settings', novalidate: true },
    h('div', { class: 'field' }, h('label', { for: 'bk-pass', text: c.passphraseConfigured ? 'New backup password' : 'Backup password' }),
      Object.assign(pass, { id: 'bk-pass' }),
      h('p', { class: 'muted small', text: c.passphraseConfigured
        ? 'A password is saved. Leave these empty to keep it; it is never shown again.'
        : 'Backups are locked with this password. Without it a backup cannot be restored: keep it somewhere safe.' }),
      hint),
    field('bk-pass2', 'Type the password again', again),
    auto.el,
    h('div', { class: 'row wrap' }, field('bk-interval', 'How often', interval),
      field('bk-keep', 'Copies to keep in each folder', keep)),
    h('div', { class: 'field' }, h('label', { for: 'bk-local', text: 'Folder on this PC' }),
      h('div', { class: 'row wrap' }, Object.assign(local, { id: 'bk-local', class: 'folder-input' }), pick)),
    h('div', { class: 'field' }, h('label', { for: 'bk-network', text: 'Second folder (optional)' }),
      Object.assign(network, { id: 'bk-network', class: 'folder-input', 'aria-describedby': 'bk-network-hint' }),
      h('p', { class: 'muted small', id: 'bk-network-hint', text: drives.length
        ? 'A synced drive, USB stick or shared folder. Drives found on this PC:'
        : 'A synced drive, USB stick or shared folder. No synced drives were found on this PC.' }),
      driveButtons.length ? h('div', { class: 'row wrap' }, driveButtons) : null),
    vault.el,
    field('bk-email', 'Vault account e-mail', email, 'Leave empty to use this PC as the account.'),
    result,
    h('div', { class: 'row end' }, save));

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    result.replaceChildren();
    const p = pass.value.trim();
    if (p || again.value.trim()) {
      if (p !== again.value.trim()) {
        result.replaceChildren(h('p', { class: 'error-text', role: 'alert', text: 'The two passwords differ. Type the same password twice.' }));
        return;
      }
      if (p.length < 4) {
        result.replaceChildren(h('p', { class: 'error-text', role: 'alert', text: 'Use at least 4 characters for the backup password.' }));
        return;
      }
    }
    const body = {
      enabled: auto.input.checked,
      interval: interval.value,
      keepCount: Number(keep.value) || 30,
      localFolder: local.value,
      networkFolder: network.value,
      remoteCloudEnabled: vault.input.checked,
      cloudEmail: email.value,
    };
    if (p) body.passphrase = p;
    try {
      const reply = await busy(save, () => suite.saveBackupSettings(body));
      pass.value = '';
      again.value = '';
      hint.textContent = '';
      notify('Backup settings saved.');
      onSaved(reply);
    } catch (err) {
      result.replaceChildren(failureBox(err));
    }
  });
  return h('section', { class: 'panel', 'aria-labelledby': 'bk-set-h' }, h('h2', { id: 'bk-set-h', text: 'Set up backups' }), form);
}
