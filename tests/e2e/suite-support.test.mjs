// Help & support in the interface against the real engine and the loopback vendor service:
// a ticket sent while the vendor is down is kept and shown as waiting, then sent once the
// vendor is back; the form's checks speak in place; an interface failure is reported only
// after the listener agrees.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openSession, closeSession, openApp, until } from './helpers/session.mjs';
import { shootThemes } from './helpers/shots.mjs';
import { startFake, suiteEnv, engineCall } from './helpers/suite-fakes.mjs';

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

const vendorLog = (p) => vendor.get('/__log').then((log) => log.filter((e) => e.path === p));

test('a ticket sent while the vendor is down waits, and is sent when the vendor is back', async () => {
  const page = s.page;
  await openApp(s, '#/support');
  await page.waitForSelector('.contacts li');
  await page.fill('#tk-name', 'Amina Otieno');
  await page.fill('#tk-message', 'The episode list does not refresh.');
  await page.click('#ticket-send');
  await page.waitForSelector('#ticket-result [role="alert"]');
  assert.match(await page.textContent('#ticket-result'), /include your email or WhatsApp phone/);

  await vendor.stop();
  await page.fill('#tk-phone', '+254 700 000 111');
  await page.fill('#tk-subject', 'Refresh stuck');
  await page.click('#ticket-send');
  await page.waitForSelector('#ticket-result .outcome');
  assert.match(await page.textContent('#ticket-result'), /Saved as TCK-LOCAL-\d{6}\. We could not reach Quarlo/);
  await page.waitForSelector('#ticket-list .ticket-state.waiting');
  assert.match(await page.textContent('#ticket-list'), /Refresh stuck/);
  await shootThemes(page, 'suite-support-waiting');

  await vendor.start();
  // A check for updates runs the background round that also sends waiting tickets.
  await engineCall(s, 'POST', '/api/quarlo/check-update');
  await until(async () => (await vendorLog('/api/suite/support-ticket')).length === 1, { timeout: 15000, what: 'the ticket resent' });
  await until(async () => (await engineCall(s, 'GET', '/api/quarlo/info')).body.tickets[0].synced === true,
    { timeout: 15000, what: 'the ticket marked sent' });
  await openApp(s, '#/support');
  await page.waitForSelector('#ticket-list .ticket-state.sent');
  assert.equal(await page.textContent('#ticket-list .ticket-state'), 'Sent');
  const [sent] = await vendorLog('/api/suite/support-ticket');
  assert.equal(sent.body.phone, '+254 700 000 111');
  assert.equal(sent.body.subject, 'Refresh stuck');
  assert.deepEqual(s.pageErrors, []);
});

test('an interface failure is reported only once the listener agrees', async () => {
  const page = s.page;
  await openApp(s, '#/discover');
  const failAfterLoad = () => page.evaluate(() => setTimeout(() => { throw new Error('list paint failed'); }, 0));
  await failAfterLoad();
  await page.waitForSelector('#toast.show >> text=Send report');
  assert.equal((await vendorLog('/api/suite/error-report')).length, 0);
  await page.click('#toast >> text=Send report');
  await until(async () => (await vendorLog('/api/suite/error-report')).length === 1, { what: 'the error report' });
  const [report] = await vendorLog('/api/suite/error-report');
  assert.equal(report.body.error_message, 'list paint failed');
  assert.equal(report.body.section, 'discover');

  // Agreed once, later failures go without asking; the choice can be taken back.
  await failAfterLoad();
  await until(async () => (await vendorLog('/api/suite/error-report')).length === 2, { what: 'the second report' });
  await openApp(s, '#/support');
  assert.equal(await page.isChecked('#tk-reports'), true);
  await page.uncheck('#tk-reports');
  await failAfterLoad();
  await page.waitForTimeout(500);
  assert.equal((await vendorLog('/api/suite/error-report')).length, 2);
});
