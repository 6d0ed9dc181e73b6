// Backups in the interface against the real engine and the loopback vault: set up, a backup
// made with its progress followed, the saved copy restored after a change, and the restore
// undone from the toast.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openSession, closeSession, openApp, until, engineState } from './helpers/session.mjs';
import { shootThemes } from './helpers/shots.mjs';
import { startFake, suiteEnv, engineCall } from './helpers/suite-fakes.mjs';

let s;
let vault;
before(async () => {
  vault = await startFake('fake_vault.py');
  s = await openSession({ engineEnv: suiteEnv({ vault }) });
});
after(async () => {
  await closeSession(s);
  await vault?.stop();
});

const putQueue = (items) => engineCall(s, 'POST', '/api/state/put', { section: 'queue', data: items });
const queue = async () => (await engineState(s)).queue;

test('a backup is made with its progress shown, restored from the list and the restore undone', async () => {
  const page = s.page;
  await openApp(s, '#/backups');
  await page.waitForSelector('#bk-run');

  // Without a password the engine's own words say what to do.
  await page.click('#bk-run');
  await page.waitForSelector('#bk-outcome .outcome.error');
  assert.match(await page.textContent('#bk-outcome'), /backup password of at least 4 characters/);

  // Two passwords that differ are caught before anything is saved.
  await page.fill('#bk-pass', 'river-stone-42');
  await page.fill('#bk-pass2', 'river-stone-24');
  assert.match(await page.textContent('#bk-pass-strength'), /Strong|Fair/);
  await page.click('#bk-save');
  assert.match(await page.textContent('.backup-settings [role="alert"]'), /passwords differ/);
  await page.fill('#bk-pass2', 'river-stone-42');
  await page.check('#bk-vault');
  await page.click('#bk-save');
  await page.waitForFunction(() => document.querySelector('#bk-pass-state')?.textContent === 'Saved on this PC');
  // The saved password is never shown again, nor kept by the page.
  assert.equal(await page.inputValue('#bk-pass'), '');
  assert.ok(!(await page.content()).includes('river-stone-42'));

  // The vault holds each upload a moment, so the run's phases can be followed.
  await fetch(`${vault.base}/__hold?seconds=1.5`);
  await putQueue(['before the backup']);
  await page.click('#bk-run');
  await page.waitForFunction(() => /Backing up: uploading/.test(document.querySelector('.progress-text')?.textContent || ''));
  await shootThemes(page, 'suite-backup-progress');
  await page.waitForSelector('#bk-outcome .outcome.ok');
  assert.match(await page.textContent('#bk-outcome'), /Backup saved safely to Device & Remote Cloud/);
  await page.waitForSelector('#bk-list .backup-row');
  assert.match(await page.textContent('#bk-last'), /\d/);
  await fetch(`${vault.base}/__hold?seconds=0`);

  await putQueue(['changed after the backup']);
  await page.locator('#bk-list .backup-row').first().getByRole('button', { name: /^Restore/ }).click();
  const dialog = page.locator('dialog.suite-dialog');
  await dialog.waitFor();
  const words = await dialog.textContent();
  assert.match(words, /subscriptions, queue, listening progress/);
  assert.match(words, /backup of today's data is made first/);
  await shootThemes(page, 'suite-backup-confirm');
  await dialog.getByRole('button', { name: 'Restore' }).click();
  await page.waitForFunction(() => /restored safely/.test(document.querySelector('#bk-outcome')?.textContent || ''));
  assert.deepEqual(await queue(), ['before the backup']);
  // Today's data was kept first: a second copy is listed now.
  await until(async () => (await page.locator('#bk-list .backup-row').count()) === 2, { what: 'the safety copy' });

  await page.locator('#undo-toast .undo-btn').click();
  await page.waitForFunction(() => /Restore undone/.test(document.querySelector('#bk-outcome')?.textContent || ''));
  assert.deepEqual(await queue(), ['changed after the backup']);
  await shootThemes(page, 'suite-backups');
  assert.deepEqual(s.pageErrors, []);
});

test('a saved copy downloads as the backup file and a damaged upload is refused in words', async () => {
  const page = s.page;
  await openApp(s, '#/backups');
  await page.waitForSelector('#bk-list .backup-row');
  const name = await page.locator('#bk-list .backup-row').first().getAttribute('data-file');
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.locator('#bk-list .backup-row').first().getByRole('button', { name: /^Download/ }).click(),
  ]);
  assert.equal(download.suggestedFilename(), name);

  // A file from elsewhere, with its own password: refused in words, and the password typed
  // for it does not become this PC's.
  await page.setInputFiles('#bk-upload', { name: 'broken.qrlbkp', mimeType: 'application/octet-stream', buffer: Buffer.from('not a backup') });
  await page.fill('#restore-pass', 'another-pc-pass');
  await page.locator('dialog.suite-dialog').getByRole('button', { name: 'Restore' }).click();
  await page.waitForSelector('#bk-outcome .outcome.error');
  assert.match(await page.textContent('#bk-outcome'), /^\s*Nothing was restored\. \S/);
  assert.deepEqual(await queue(), ['changed after the backup']);
  const config = JSON.parse(fs.readFileSync(path.join(s.appDir, 'data', 'quarlo_backup_config.json'), 'utf8'));
  assert.equal(config.passphrase, 'river-stone-42');
});
