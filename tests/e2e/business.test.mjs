// The Business area against the real engine and loopback stand-ins: the outside providers
// (payments, SMS, e-mail, WhatsApp) behind a curl that maps their published hosts to a fake,
// printers behind lp/lpstat stand-ins. Provider settings with secrets that come back only
// masked, one message of each kind, a payment polled to paid and one declined, customers,
// hardware, team sync between two engines, and a cashier who sees only the role's screens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openSession, closeSession, openApp, until } from './helpers/session.mjs';
import { shootThemes, PHONE, DESKTOP } from './helpers/shots.mjs';
import { startFake, suiteEnv, engineCall } from './helpers/suite-fakes.mjs';
import { makeAppDir, removeAppDir, startEngine } from './helpers/engine.mjs';
import { fixturesDir } from './helpers/paths.mjs';
import { axeFindings } from './helpers/axe.mjs';

const PAYSTACK_SECRET = 'sk_test_51f00dfeedbeef2026';
const TWILIO_TOKEN = 'tw-token-31337-secret';

let s;
let providers;
let lpDir;
before(async () => {
  providers = await startFake('fake_providers.py');
  const base = providers.base;
  lpDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarlo-e2e-lp-'));
  const env = suiteEnv();
  env.PATH = [path.join(fixturesDir, 'shims', 'provider-curl'), path.join(fixturesDir, 'shims', 'printing'), env.PATH]
    .join(path.delimiter);
  Object.assign(env, {
    QUARLO_CURL_MAP: [`https://api.paystack.co=${base}/paystack`, `https://api-m.sandbox.paypal.com=${base}/paypal`,
      `https://api.twilio.com=${base}/twilio`, `https://api.resend.com=${base}/resend`,
      `https://graph.facebook.com=${base}/meta`].join(' '),
    QUARLO_LP_DIR: lpDir, QUARLO_LPSTAT_PRINTERS: 'HP_LaserJet TM-T20', QUARLO_LPSTAT_DEFAULT: 'TM-T20',
  });
  s = await openSession({ engineEnv: env });
  await engineCall(s, 'POST', '/api/settings', { showBusinessArea: true });
});
after(async () => {
  await closeSession(s);
  await providers?.stop();
  fs.rmSync(lpDir, { recursive: true, force: true });
});

const script = (method, p, ...replies) => providers.post('/__script', { method, path: p, replies });
const providerLog = async (p) => (await providers.get('/__log')).filter((e) => e.path === p);

async function openTab(tab) {
  await openApp(s, `#/business/${tab}`);
  await s.page.waitForSelector(`.biz-tabs a[href="#/business/${tab}"][aria-current="page"]`);
  await s.page.waitForSelector('.biz-pane .panel');
}

const panelOf = (title) => s.page.locator('.biz-pane section.panel', { has: s.page.getByRole('heading', { name: title, exact: true }) });

test('provider settings keep their secrets: saved, shown only masked, never in the page', async () => {
  const page = s.page;
  await openTab('integrations');
  const paystack = panelOf('Paystack (M-Pesa and cards)');
  await paystack.getByLabel('Secret key').fill(PAYSTACK_SECRET);
  await paystack.getByRole('button', { name: 'Save' }).click();
  await until(async () => /Saved \(sk_te\.\.\.2026\)/.test(await panelOf('Paystack (M-Pesa and cards)')
    .getByLabel('Secret key').getAttribute('placeholder') || ''), { what: 'the masked key' });
  assert.equal(await panelOf('Paystack (M-Pesa and cards)').getByLabel('Secret key').inputValue(), '');
  assert.ok(!(await page.content()).includes(PAYSTACK_SECRET));

  // A provider chosen on the Messaging tab, with its credentials.
  await openTab('messaging');
  const sms = panelOf('SMS provider');
  await sms.getByLabel('SMS provider').selectOption('twilio');
  await sms.getByLabel('Account SID').fill('AC42');
  await sms.getByLabel('Auth token').fill(TWILIO_TOKEN);
  await sms.getByLabel('From number').fill('+15005550006');
  await sms.getByRole('button', { name: 'Save' }).click();
  await until(async () => /Saved/.test(await panelOf('SMS provider').getByLabel('Auth token').getAttribute('placeholder') || ''),
    { what: 'the SMS provider saved' });
  const info = (await engineCall(s, 'GET', '/api/quarlo/info')).body;
  assert.equal(info.integrations.smsProvider, 'twilio');
  assert.equal(info.integrations.paystackSecretConfigured, true);
  assert.ok(!(await page.content()).includes(TWILIO_TOKEN));

  // Saving the SMS group again without touching the token keeps it.
  await panelOf('SMS provider').getByRole('button', { name: 'Save' }).click();
  await page.waitForFunction(() => /Saved Paystack/.test(document.querySelector('#toast')?.textContent || ''));
  const again = (await engineCall(s, 'GET', '/api/quarlo/info')).body;
  assert.match(again.integrations.smsProviderConfig.authToken, /^tw-to\.\.\.cret$/);
});

test('one message is sent with each provider kind, and a refusal is said in words', async () => {
  const page = s.page;
  await engineCall(s, 'POST', '/api/quarlo/integrations', {
    emailProvider: 'resend', emailProviderConfig: { apiKey: 're_key_777', fromEmail: 'shop@example.test', fromName: 'Shop' },
    waProvider: 'meta_cloud', waProviderConfig: { phoneNumberId: '1055', accessToken: 'meta-token-x' },
  });
  await script('POST', '/twilio/2010-04-01/Accounts/AC42/Messages.json', { status: 201, json: { sid: 'SM1' } });
  await script('POST', '/resend/emails', { status: 200, json: { id: 'em1' } });
  await script('POST', '/meta/v21.0/1055/messages', { status: 200, json: { messages: [] } });
  await openTab('messaging');
  const send = panelOf('Send a message');
  const sendOne = async (channel, to, text, expected) => {
    await send.getByLabel('Channel').selectOption(channel);
    await send.getByLabel(/^To/).fill(to);
    if (channel === 'email') await send.getByLabel('Subject').fill('Your order');
    await send.getByLabel('Message').fill(text);
    await send.getByRole('button', { name: 'Send' }).click();
    await until(async () => expected.test(await send.locator('.biz-status').textContent()), { what: `${channel} sent` });
  };
  await sendOne('sms', '+254712345678', 'Your order is ready', /SMS sent via Twilio!/);
  await sendOne('email', 'customer@example.test', 'Thank you', /Email sent cleanly!/);
  await sendOne('whatsapp', '+254 712 345 678', 'See you soon', /WhatsApp message sent!/);
  assert.equal((await providerLog('/twilio/2010-04-01/Accounts/AC42/Messages.json')).length, 1);
  assert.match((await providerLog('/resend/emails'))[0].body, /"subject":"Your order"/);
  assert.match((await providerLog('/meta/v21.0/1055/messages'))[0].body, /"to":"254712345678"/);

  // A provider that refuses: the engine's words, in place.
  await script('POST', '/resend/emails', { status: 401, json: { error: 'bad key' } });
  await sendOne('email', 'customer@example.test', 'Again', /Could not send email \(code 401\)/);
  assert.equal(await send.locator('.biz-status').getAttribute('data-kind'), 'error');
});

test('a Paystack prompt is polled to paid, and a PayPal checkout the customer dropped says not paid', async () => {
  const page = s.page;
  await script('POST', '/paystack/charge', { status: 200, json: { status: true, message: 'Charge attempted' } });
  await openTab('payments');
  const paystack = panelOf('M-Pesa and cards (Paystack)');
  await paystack.getByLabel('Amount').fill('250');
  await paystack.getByLabel('Customer phone (M-Pesa)').fill('0712345678');
  await paystack.getByLabel('Customer e-mail').fill('buyer@example.test');
  const started = page.waitForResponse((r) => r.url().includes('/api/quarlo/customer-paystack/charge'));
  await paystack.getByRole('button', { name: 'Request payment' }).click();
  const { reference } = await (await started).json();
  assert.match(reference, /^MERCH_\d{14}_\d{3}$/);
  await script('GET', `/paystack/transaction/verify/${reference}`,
    { status: 200, json: { status: true, data: { status: 'ongoing', amount: 25000 } } },
    { status: 200, json: { status: true, data: { status: 'success', amount: 25000, gateway_response: 'Approved' } } });
  await page.waitForSelector('.biz-pay-state[data-phase="waiting"]');
  await page.waitForSelector('.biz-pay-state[data-phase="paid"]', { timeout: 20000 });
  assert.match(await paystack.locator('.biz-pay-state').textContent(), /Paid\. Paystack payment confirmed \(250\.00\)/);
  await shootThemes(page, 'business-payments');

  await engineCall(s, 'POST', '/api/quarlo/integrations', { paypalClientId: 'merchant', paypalClientSecret: 'pp-secret-9',
    paypalMode: 'sandbox' });
  await script('POST', '/paypal/v1/oauth2/token', { status: 200, json: { access_token: 'A21' } });
  await script('POST', '/paypal/v2/checkout/orders', { status: 201, json: { id: 'ORD-9', status: 'CREATED',
    links: [{ rel: 'approve', href: 'https://www.sandbox.paypal.com/checkoutnow?token=ORD-9' }] } });
  await script('GET', '/paypal/v2/checkout/orders/ORD-9', { status: 200, json: { id: 'ORD-9', status: 'VOIDED' } });
  const paypal = panelOf('PayPal (US dollars)');
  await paypal.getByLabel('Amount in USD').fill('12.5');
  await paypal.getByLabel('Open the checkout on this PC').uncheck();
  await paypal.getByRole('button', { name: 'Start PayPal checkout' }).click();
  await paypal.getByRole('link', { name: /checkoutnow\?token=ORD-9/ }).waitFor();
  await page.waitForSelector('.panel .biz-pay-state[data-phase="failed"]', { timeout: 20000 });
  assert.match(await paypal.locator('.biz-pay-state').textContent(), /Not paid: the payment was voided/);
});

test('customers are saved, recalled by their NFC tag, and a deletion can be undone', async () => {
  const page = s.page;
  await openTab('customers');
  const customers = panelOf('Customers');
  await customers.getByLabel('Name').fill('Achieng Otieno');
  await customers.getByLabel('Phone').fill('0712 000 111');
  await customers.getByLabel('NFC tag or card').fill('04a2b3c4');
  await customers.getByRole('button', { name: 'Save customer' }).click();
  await until(async () => /Customer saved/.test(await customers.locator('.biz-status').textContent()), { what: 'saved' });
  await customers.getByLabel('Name').fill('Baraka Mwangi');
  await customers.getByRole('button', { name: 'Save customer' }).click();
  await customers.locator('[data-customer]').nth(1).waitFor();

  // A tag reader types the tag and Enter: that customer opens.
  await customers.getByLabel('Find a customer').fill('04A2B3C4');
  await customers.getByLabel('Find a customer').press('Enter');
  await until(async () => (await customers.getByLabel('Name').inputValue()) === 'Achieng Otieno', { what: 'recall by tag' });
  assert.equal(await customers.getByLabel('NFC tag or card').inputValue(), '04A2B3C4');

  await customers.getByLabel('Find a customer').fill('');
  await customers.getByRole('button', { name: 'Delete Baraka Mwangi' }).click();
  await page.getByRole('button', { name: 'Undo' }).click();
  await customers.getByRole('button', { name: 'Delete Baraka Mwangi' }).waitFor();
  const stored = (await engineCall(s, 'GET', '/api/quarlo/customers')).body.customers.map((c) => c.name);
  assert.deepEqual(stored.sort(), ['Achieng Otieno', 'Baraka Mwangi']);
  await shootThemes(page, 'business-customers');
});

test('hardware: a scan lists the printers, one becomes the default and prints a test page', async () => {
  const page = s.page;
  await openTab('hardware');
  await page.getByRole('button', { name: 'Scan for printers and modems' }).click();
  const printers = panelOf('Printers');
  await printers.getByRole('list', { name: 'Printers found' }).getByText('HP_LaserJet').waitFor();
  await printers.getByLabel('Printer', { exact: true }).selectOption('HP_LaserJet');
  await printers.getByRole('button', { name: 'Use as default' }).click();
  await until(async () => (await engineCall(s, 'GET', '/api/quarlo/info')).body.integrations.defaultPrinter === 'HP_LaserJet',
    { what: 'the default printer saved' });
  await panelOf('Printers').getByRole('button', { name: 'Print a test page' }).click();
  await until(async () => /Sent print job cleanly to HP_LaserJet/.test(await panelOf('Printers').locator('.biz-status').textContent()),
    { what: 'the test page' });
  assert.ok(fs.readdirSync(lpDir).length >= 1, 'lp received a job');
});

test('team sync: an export from one engine is imported into another after a summary of what changes', async () => {
  const page = s.page;
  const feed = `${s.fixtures.base}/feeds/show.xml`;
  await engineCall(s, 'POST', '/api/state/put', { section: 'subscriptions', data: [{ feedUrl: feed, title: 'From the shop PC' }] });
  await openTab('sync');
  const download = page.waitForEvent('download');
  await page.getByRole('button', { name: 'Export to a file' }).click();
  const file = path.join(os.tmpdir(), `quarlo-sync-${process.pid}.json`);
  await (await download).saveAs(file);
  assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).state.subscriptions[0].feedUrl, feed);

  const otherDir = makeAppDir();
  const other = await startEngine(otherDir, { env: s.engineEnv });
  try {
    await fetch(`${other.url}api/settings`, { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ showBusinessArea: true }) });
    const page2 = await s.browser.context.newPage();
    await page2.goto(`${other.url}#/business/sync`);
    await page2.waitForSelector('.biz-pane .panel');
    await page2.getByLabel('Team sync file').setInputFiles(file);
    const summary = page2.getByRole('region', { name: 'What the import will change' });
    await summary.waitFor();
    assert.match(await summary.textContent(), /subscriptions: \d+ → 1 items/);
    // Keep this PC's settings: untick them.
    const settingsTick = summary.getByLabel(/^settings:/);
    if (await settingsTick.count()) await settingsTick.uncheck();
    await summary.getByRole('button', { name: 'Import these changes' }).click();
    await page2.waitForFunction(() => /Imported: \d+ change/.test(document.querySelector('.biz-pane .biz-status[data-kind="ok"]')?.textContent || ''));
    const state = await (await fetch(`${other.url}api/state`)).json();
    assert.equal(state.subscriptions[0].feedUrl, feed);
    assert.equal(state.settings.showBusinessArea, true, 'the settings left unticked stay this PC\'s');
    await page2.close();
  } finally {
    await other.stop();
    removeAppDir(otherDir);
    fs.rmSync(file, { force: true });
  }
});

test('every Business tab passes axe in both themes at phone and desktop sizes', async () => {
  const page = s.page;
  const found = [];
  for (const tab of ['staff', 'customers', 'messaging', 'hardware', 'payments', 'sync', 'integrations']) {
    await openTab(tab);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const size of [DESKTOP, PHONE]) {
        await page.setViewportSize(size);
        await page.waitForTimeout(100);
        found.push(...(await axeFindings(page)).map((f) => `${tab} ${scheme} ${size.width}: ${f}`));
      }
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize(DESKTOP);
  assert.deepEqual(found, []);
  await openTab('staff');
  await shootThemes(page, 'business-staff');
  await openTab('messaging');
  await shootThemes(page, 'business-messaging');
});

test('with staff access on, a cashier sees only the Business screens the role allows', async () => {
  const page = s.page;
  const staff = (await engineCall(s, 'GET', '/api/quarlo/rbac/config')).body;
  const users = staff.users.map(({ hasPin, ...u }) => (u.roleId === 'admin' ? { ...u, pin: '2468' } : u));
  users.push({ name: 'Wanjiru Cashier', username: 'wanjiru', roleId: 'cashier', pin: '1357', active: true });
  const saved = await engineCall(s, 'POST', '/api/quarlo/rbac/save', { enabled: true, users });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  try {
    const login = await engineCall(s, 'POST', '/api/quarlo/rbac/login', { username: 'wanjiru', pin: '1357' });
    assert.equal(login.status, 200);
    await openApp(s, '#/discover');
    await page.evaluate((t) => sessionStorage.setItem('quarlo.staffSession', t), login.body.token);
    await openApp(s, '#/business/integrations');
    await page.waitForSelector('.biz-tabs');
    const tabs = await page.locator('.biz-tabs a').allTextContents();
    assert.deepEqual(tabs.map((t) => t.trim()), ['Customers', 'Hardware']);
    // The tab asked for is not the role's: the first one it has opens instead.
    await page.waitForSelector('.biz-tabs a[href="#/business/customers"][aria-current="page"]');
    assert.equal(await panelOf('Business profile').getByLabel('Business name').isDisabled(), true);
    await shootThemes(page, 'business-cashier', [['phone', PHONE]]);
  } finally {
    const admin = await engineCall(s, 'POST', '/api/quarlo/rbac/login', { username: 'admin', pin: '2468' });
    await engineCall(s, 'POST', '/api/quarlo/rbac/save', { token: admin.body.token, enabled: false });
    await page.evaluate(() => sessionStorage.removeItem('quarlo.staffSession'));
  }
});
