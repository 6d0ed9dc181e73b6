// Staff sign-in in the interface against the real engine: staff access turned on from
// Settings, refused requests leading to the sign-in screen or to an explanation in place, a
// cashier seeing only the screens of the role, the lock after the idle time, and the sign-in
// asked for at start. The session token stays out of the address and of lasting storage.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, closeSession, openApp, until } from './helpers/session.mjs';
import { shootThemes } from './helpers/shots.mjs';
import { suiteEnv, engineCall } from './helpers/suite-fakes.mjs';

let s;
let adminToken = '';
before(async () => { s = await openSession({ engineEnv: suiteEnv() }); });
after(async () => { await closeSession(s); });

const navShown = () => s.page.$$eval('.nav [data-nav]', (links) => links.filter((a) => !a.hidden).map((a) => a.dataset.nav));
const tabToken = () => s.page.evaluate(() => sessionStorage.getItem('quarlo.staffSession'));

async function signInWith(username, pin) {
  const page = s.page;
  await page.waitForSelector('#staff-signin[open]');
  await page.selectOption('#signin-user', username);
  await page.fill('#signin-pin', pin);
  await page.click('#staff-signin button[type="submit"]');
  await page.waitForSelector('#staff-signin', { state: 'detached' });
}

async function signOutInPage() {
  await s.page.click('#user-chip');
  await s.page.click('#sign-out');
  await s.page.waitForFunction(() => /Sign in/.test(document.querySelector('#user-chip')?.textContent || ''));
}

test('staff access is turned on from Settings and the owner stays signed in', async () => {
  const page = s.page;
  await openApp(s, '#/settings');
  await page.click('a[href="#/staff-access"]');
  await page.waitForSelector('#st-save');
  assert.equal(await page.isVisible('#user-chip'), false);
  await page.check('#st-enabled');
  await page.click('#st-save');
  // The engine refuses to lock the app before the owner has a PIN, in its own words.
  await page.waitForSelector('#st-result [role="alert"]');
  assert.match(await page.textContent('#st-result'), /Set a 4-8 digit PIN/);
  await page.fill('#st-pin', '2468');
  await page.fill('#st-pin2', '2468');
  await page.selectOption('#st-lock', '1');
  await page.click('#st-save');
  await page.waitForFunction(() => /Admin \/ Owner/.test(document.querySelector('#user-chip')?.textContent || ''));
  await shootThemes(page, 'suite-staff-settings');

  // Two staff members, added as the Business area will add them.
  const login = await engineCall(s, 'POST', '/api/quarlo/rbac/login', { username: 'admin', pin: '2468' });
  adminToken = login.body.token;
  const users = [...login.body.config.users,
    { id: 'usr-cara', name: 'Cara Cashier', username: 'cara', roleId: 'cashier', active: true, pin: '1357' },
    { id: 'usr-mo', name: 'Mo Manager', username: 'mo', roleId: 'manager', active: true, pin: '9753' },
    { id: 'usr-ana', name: 'Ana Accountant', username: 'ana', roleId: 'accountant', active: true, pin: '8642' }];
  const saved = await engineCall(s, 'POST', '/api/quarlo/rbac/save', { token: adminToken, users });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
});

test('a refused request leads to the sign-in screen, and a cashier sees only the role\'s screens', async () => {
  const page = s.page;
  await openApp(s, '#/discover');
  await signOutInPage();
  // A write of the podcast API without a session asks for a sign-in instead of failing.
  await page.evaluate(() => import('/js/core/api.js').then((m) => m.api.putSection('queue', [])).catch(() => {}));
  await page.waitForSelector('#staff-signin[open]');
  assert.match(await page.textContent('.signin-reason'), /sign in with your staff account/i);
  await page.click('#signin-cancel');

  await openApp(s, '#/backups');
  await page.waitForSelector('#staff-signin[open]');
  await page.selectOption('#signin-user', 'cara');
  await page.fill('#signin-pin', '0000');
  await page.click('#staff-signin button[type="submit"]');
  await page.waitForFunction(() => /Incorrect PIN/.test(document.querySelector('#signin-error')?.textContent || ''));
  await shootThemes(page, 'suite-signin');
  await signInWith('cara', '1357');

  await page.waitForFunction(() => /Not available/.test(document.querySelector('#view h1')?.textContent || ''));
  assert.deepEqual(await navShown(), ['discover', 'library', 'queue', 'downloads', 'music', 'radio']);
  assert.match(await page.textContent('#user-chip'), /Cara Cashier/);
  await openApp(s, '#/settings');
  await page.waitForSelector('#view .suite-denied');
  await openApp(s, '#/library');
  assert.equal(await page.isVisible('#view .suite-denied'), false);
  await shootThemes(page, 'suite-cashier');

  // The token lives in this tab's session only: not in the address, the page or lasting storage.
  const token = await tabToken();
  assert.match(token, /^QRLSESS-[0-9A-F]{24}$/);
  assert.ok(!page.url().includes(token));
  assert.ok(!(await page.content()).includes(token));
  assert.equal(await page.evaluate((t) => Object.values(localStorage).some((v) => v.includes(t)), token), false);
  // The cashier's own writes pass the gate with the token the interface adds.
  await page.evaluate(() => import('/js/core/api.js').then((m) => m.api.putSection('queue', ['by cara'])));
  assert.deepEqual((await engineCall(s, 'GET', '/api/state')).body.queue, ['by cara']);
  await signOutInPage();

  // A role without the Settings screen but with backups finds them under Settings alone.
  await page.click('#user-chip');
  await signInWith('ana', '8642');
  assert.ok((await navShown()).includes('settings'));
  await openApp(s, '#/settings');
  await page.waitForSelector('.suite-settings');
  assert.equal(await page.$('#set-theme'), null);
  assert.deepEqual(await page.$$eval('.suite-link', (links) => links.map((a) => a.getAttribute('href'))), ['#/backups']);
  await signOutInPage();
});

test('a manager refused an action sees why in place, and the screen locks after the idle time', async () => {
  const page = s.page;
  await page.clock.install();
  await openApp(s, '#/backups');
  await signInWith('mo', '9753');
  await page.waitForSelector('#bk-run');
  await page.click('#bk-run');
  await page.waitForSelector('#bk-outcome .suite-denied');
  assert.match(await page.textContent('#bk-outcome'), /Your staff account cannot do this\..*restricted by your administrator/);

  const before = await tabToken();
  await page.clock.fastForward('01:10');
  await page.waitForSelector('#staff-signin[open]');
  assert.match(await page.textContent('#signin-title'), /Screen locked/);
  await page.waitForTimeout(300);
  assert.match(await page.textContent('.signin-reason'), /Locked after 1 minute without use/);
  assert.equal(await tabToken(), null);
  const cfg = await engineCall(s, 'GET', `/api/quarlo/rbac/config?_qrl_tok=${before}`);
  assert.equal(cfg.body.currentUser, null, 'the locked session ended in the engine too');
  // Locked means locked: Escape does not close the screen, and the PIN of that user opens it.
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#staff-signin'), true);
  assert.equal(await page.inputValue('#signin-user'), 'mo');
  await shootThemes(page, 'suite-locked');
  await page.fill('#signin-pin', '9753');
  await page.click('#staff-signin button[type="submit"]');
  await page.waitForSelector('#staff-signin', { state: 'detached' });
  assert.match(await page.textContent('#user-chip'), /Mo Manager/);
});

test('with a sign-in required at start the app opens on the sign-in screen', async () => {
  const page = s.page;
  const saved = await engineCall(s, 'POST', '/api/quarlo/rbac/save', { token: adminToken, requireLoginOnStart: true });
  assert.equal(saved.status, 200);
  await page.evaluate(() => sessionStorage.clear());
  await openApp(s, '#/library');
  await page.waitForSelector('#staff-signin[open]');
  assert.equal(await page.$('#signin-cancel'), null);
  await signInWith('admin', '2468');
  assert.ok((await navShown()).includes('settings'));
  await until(async () => (await engineCall(s, 'GET', `/api/quarlo/rbac/config?_qrl_tok=${await tabToken()}`)).body.currentUser?.id === 'usr-admin',
    { what: 'the owner signed in' });
  assert.deepEqual(s.pageErrors, []);
});
