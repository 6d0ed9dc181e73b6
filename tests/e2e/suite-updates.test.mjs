// Updates and the alert center in the interface, against the real engine and the loopback
// vendor service: a newer version announced, downloaded and verified, "Restart to update"
// offered, and the engine's alert about it counted on the bell until the list is opened.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { openSession, closeSession, openApp, until } from './helpers/session.mjs';
import { shootThemes } from './helpers/shots.mjs';
import { startFake, suiteEnv } from './helpers/suite-fakes.mjs';

let s;
let vendor;
before(async () => {
  vendor = await startFake('fake_vendor.py');
  s = await openSession({ engineEnv: suiteEnv({ vendorBase: vendor.base }) });
});
after(async () => {
  await closeSession(s);
  await vendor?.stop();
});

const stateText = () => s.page.textContent('#upd-state');

test('an update is found, downloaded and offered as "Restart to update", with its alert on the bell', async () => {
  const page = s.page;
  await openApp(s, '#/updates');
  await page.waitForFunction(() => /Up to date/.test(document.querySelector('#upd-state')?.textContent || ''));
  assert.equal(await page.isVisible('#upd-restart'), false);
  assert.equal(await page.isVisible('.bell-count'), false);

  // The "new version" leaves a mark beside itself when it is started.
  const program = Buffer.from('#!/bin/sh\necho started > "$(dirname "$0")/next-version-started.txt"\n');
  await vendor.post('/__update', {
    manifest: {
      latest_version: '1.3.0', release_notes: 'Faster episode lists.',
      binary_update_url: `${vendor.base}/__files/next.bin`,
      binary_sha256: crypto.createHash('sha256').update(program).digest('hex'),
    },
    files: { 'next.bin': program.toString('base64') },
  });
  await page.click('#upd-check');
  await page.waitForFunction(() => /Ready — restart to update to 1\.3\.0/.test(document.querySelector('#upd-state')?.textContent || ''),
    null, { timeout: 20000 });
  assert.equal(await page.isVisible('#upd-restart'), true);
  assert.match(await page.textContent('.release-notes'), /Faster episode lists/);
  await shootThemes(page, 'suite-updates-ready');

  // The engine raised an alert about the update: the bell counts it until it is opened.
  await page.waitForFunction(() => document.querySelector('.bell-count')?.textContent === '1', null, { timeout: 15000 });
  assert.match(await page.getAttribute('#alerts-bell', 'aria-label'), /1 new/);
  await page.click('#alerts-bell');
  await page.waitForSelector('#alerts-panel:not([hidden]) .alert-row');
  assert.match(await page.textContent('#alerts-panel .alert-row'), /Update Ready \(v1\.3\.0\)/);
  await shootThemes(page, 'suite-alerts');
  await page.waitForFunction(() => document.querySelector('.bell-count')?.hidden === true);
  // Seen on this device stays seen after a reload.
  await openApp(s, '#/updates');
  await page.waitForTimeout(1500);
  assert.equal(await page.isVisible('.bell-count'), false);
  assert.match(await stateText(), /Ready/);
  assert.deepEqual(s.pageErrors, []);
});

test('a second alert counts on the bell again and the switch for desktop alerts is saved', async () => {
  const page = s.page;
  await openApp(s, '#/discover');
  await fetch(`${s.engine.url}api/quarlo/notify`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ title: 'Test alert', body: "O'Brien's backup is due", kind: 'backup' }) });
  await page.reload();
  await page.waitForFunction(() => document.querySelector('.bell-count')?.textContent === '1', null, { timeout: 15000 });
  await page.click('#alerts-bell');
  await page.waitForSelector('#alerts-panel .alert-row.unread');
  assert.match(await page.textContent('#alerts-panel .alert-row'), /O'Brien's backup is due/);
  await page.waitForFunction(() => document.querySelector('#alerts-desktop')?.checked === true);
  await page.uncheck('#alerts-desktop');
  await page.waitForFunction(async () => {
    const r = await fetch('/api/quarlo/backup/status');
    return (await r.json()).config.notificationsEnabled === false;
  });
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#alerts-panel'), false);
});

test('"Restart to update" ends the engine, and the verified program takes its place and starts', async () => {
  const page = s.page;
  await openApp(s, '#/updates');
  await page.waitForSelector('#upd-restart:not([hidden])');
  await page.click('#upd-restart');
  await page.waitForFunction(() => /restarting with the new version/.test(document.querySelector('#view')?.textContent || ''));
  const alive = () => { try { process.kill(s.engine.pid, 0); return true; } catch { return false; } };
  await until(() => !alive(), { timeout: 15000, what: 'the engine to end' });
  const mark = path.join(s.appDir, 'next-version-started.txt');
  await until(() => fs.existsSync(mark), { timeout: 20000, what: 'the new program started' });
  assert.equal(fs.readFileSync(path.join(s.appDir, 'quarlo-pod'), 'utf8').startsWith('#!/bin/sh'), true);
});
