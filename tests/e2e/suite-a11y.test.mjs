// Accessibility of the suite's screens: axe-core over Backups (with a saved copy), Updates,
// Help & support (with a ticket), Staff sign-in, the Business area, the open alert list and
// the restore and sign-in dialogs, in the light and the dark theme at phone and desktop sizes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, closeSession, openApp } from './helpers/session.mjs';
import { PHONE, DESKTOP, shootThemes } from './helpers/shots.mjs';
import { axeFindings } from './helpers/axe.mjs';
import { suiteEnv, engineCall } from './helpers/suite-fakes.mjs';

let s;
before(async () => {
  s = await openSession({ engineEnv: suiteEnv() });
  // Something in every list: a saved backup, a waiting ticket, an alert.
  await engineCall(s, 'POST', '/api/quarlo/backup/config', { passphrase: 'quiet-harbour-7' });
  await engineCall(s, 'POST', '/api/quarlo/backup/run-now', {});
  await engineCall(s, 'POST', '/api/quarlo/support-ticket', { name: 'Amina', phone: '+254700000111', message: 'Help' });
});
after(async () => { await closeSession(s); });

test('the Business switch in Settings shows the entry, which opens the area when asked', async () => {
  const page = s.page;
  await openApp(s, '#/settings');
  await page.waitForSelector('#set-business');
  assert.equal(await page.isChecked('#set-business'), false);
  assert.equal(await page.isVisible('.nav [data-nav="business"]'), false);
  await page.check('#set-business');
  await page.waitForSelector('.nav [data-nav="business"]:not([hidden])');
  await page.locator('.suite-settings').scrollIntoViewIfNeeded();
  await shootThemes(page, 'suite-settings');
  const before = await page.evaluate(() => performance.getEntriesByType('resource').some((e) => e.name.includes('/js/business/')));
  assert.equal(before, false, 'the Business area is not loaded before it is opened');
  await page.click('.nav [data-nav="business"]');
  await page.waitForSelector('.biz-tabs a[aria-current="page"]');
  assert.match(await page.textContent('#view'), /Staff & roles/);
  assert.equal((await engineCall(s, 'GET', '/api/state')).body.settings.showBusinessArea, true);
});

const SCREENS = {
  backups: async (page) => { await page.waitForSelector('#bk-list .backup-row'); },
  updates: async (page) => { await page.waitForSelector('#upd-state'); },
  support: async (page) => { await page.waitForSelector('#ticket-list'); },
  'staff-access': async (page) => { await page.waitForSelector('#st-save'); },
  business: async (page) => { await page.waitForSelector('.biz-pane .panel'); },
  'alerts open': async (page) => {
    await page.click('#alerts-bell');
    await page.waitForSelector('#alerts-panel .alert-row');
  },
  'restore dialog': async (page) => {
    await page.waitForSelector('#bk-list .backup-row');
    await page.locator('#bk-list .backup-row').first().getByRole('button', { name: /^Restore/ }).click();
    await page.waitForSelector('dialog.suite-dialog[open]');
  },
};
const HASH = { 'alerts open': 'discover', 'restore dialog': 'backups' };

test('the suite screens and dialogs pass axe in both themes at both sizes', async () => {
  const page = s.page;
  const found = [];
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const [label, size] of [['desktop', DESKTOP], ['phone', PHONE]]) {
      await page.setViewportSize(size);
      for (const [name, ready] of Object.entries(SCREENS)) {
        await openApp(s, `#/${HASH[name] || name}`);
        await ready(page);
        await page.waitForTimeout(200);
        for (const f of await axeFindings(page)) found.push(`${name} ${label} ${scheme}: ${f}`);
      }
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(found, []);
});

test('the sign-in screen passes axe in both themes', async () => {
  const page = s.page;
  const on = await engineCall(s, 'POST', '/api/quarlo/rbac/save', {
    enabled: true, requireLoginOnStart: true,
    users: [{ id: 'usr-admin', name: 'Admin / Owner', username: 'admin', roleId: 'admin', active: true, pin: '2468' }],
  });
  assert.equal(on.status, 200, JSON.stringify(on.body));
  await page.evaluate(() => sessionStorage.clear());
  const found = [];
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const [label, size] of [['desktop', DESKTOP], ['phone', PHONE]]) {
      await page.setViewportSize(size);
      await openApp(s, '#/discover');
      await page.waitForSelector('#staff-signin[open]');
      await page.fill('#signin-pin', '1111');
      await page.click('#staff-signin button[type="submit"]');
      await page.waitForFunction(() => /Incorrect PIN/.test(document.querySelector('#signin-error')?.textContent || ''));
      for (const f of await axeFindings(page)) found.push(`sign-in ${label} ${scheme}: ${f}`);
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  assert.deepEqual(found, []);
});
