// Pairing a phone end to end: the PC's window is the engine's own loopback; the phone is a
// browser of its own whose requests reach the engine from 127.0.0.2, a device on the network.
// Unpaired, it sees the pairing page and every API route answers 401; it pairs with the code
// the PC's Settings shows and uses the app; once the PC removes it, its next request is
// refused; the open-network setting lets it in again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchPhone } from './helpers/browser.mjs';
import { openSession, closeSession, until } from './helpers/session.mjs';
import { startDeviceProxy, PROXY_ARGS } from './helpers/device-proxy.mjs';

const NOT_PAIRED = { ok: false, error: 'This device is not paired with Quarlo Pod yet.', pair: true };
const API_ROUTES = [
  ['GET', '/api/state'], ['GET', '/api/state/changes?since=0'], ['POST', '/api/state/put'],
  ['POST', '/api/settings'], ['GET', '/api/podcasts/search?q=a'], ['GET', '/api/quarlo/info'],
  ['GET', '/api/media/files'], ['GET', '/api/pairing/devices'], ['POST', '/api/pairing/code'],
  ['POST', '/api/pairing/open-network'],
];

let s;
let pc;
let proxy;
let phoneBrowser;
let phone;
let phoneUrl;

before(async () => {
  s = await openSession();
  pc = s.page;
  proxy = await startDeviceProxy('127.0.0.2');
  phoneBrowser = await launchPhone({ extraArgs: PROXY_ARGS(proxy.url) });
  phone = await phoneBrowser.newPage();
  // The phone reaches the engine by another of this machine's addresses, as a phone on the
  // network reaches the PC's.
  phoneUrl = s.engine.url.replace('127.0.0.1', '127.0.0.2');
});

after(async () => {
  await phoneBrowser?.close();
  await proxy?.close();
  await closeSession(s);
});

// Status and JSON body of a request made by the page itself (its cookies, its address);
// status 0 when the page was navigating away meanwhile.
function ask(page, method, url) {
  return page.evaluate(async ([m, u]) => {
    const res = await fetch(u, { method: m, cache: 'no-store',
      headers: m === 'POST' ? { 'Content-Type': 'application/json' } : {}, body: m === 'POST' ? '{}' : undefined });
    const text = await res.text();
    let body = null;
    try { body = JSON.parse(text); } catch { /* a page, not JSON */ }
    return { status: res.status, body };
  }, [method, url]).catch(() => ({ status: 0, body: null }));
}

async function pcSettings() {
  await pc.goto('about:blank');
  await pc.goto(`${s.engine.url}#/settings`);
  await pc.waitForSelector('.devices-panel:not([hidden])');
}

test('pairing a phone, removing it, and the open network', async () => {
  // The phone is not paired: the pairing page, and 401 from every API route.
  await phone.goto(phoneUrl);
  await phone.waitForSelector('#pair-form');
  assert.match(await phone.textContent('h1'), /Pair this device/);
  assert.equal(await phone.locator('body[data-ready]').count(), 0, 'the app did not start');
  for (const [method, route] of API_ROUTES) {
    assert.deepEqual(await ask(phone, method, route), { status: 401, body: NOT_PAIRED }, `${method} ${route}`);
  }
  // Another page of the app loads the pairing page too.
  await phone.goto(`${phoneUrl}index.html#/queue`);
  await phone.waitForSelector('#pair-form');

  // The PC's Settings shows a code with its QR code.
  await pcSettings();
  await pc.click('#pair-show-code');
  await pc.waitForSelector('#pair-code-text');
  const code = (await pc.textContent('#pair-code-text')).trim();
  assert.match(code, /^\d{6}$/);
  assert.ok(await pc.locator('svg.pair-qr path').getAttribute('d'), 'the QR code is drawn');
  assert.match(await pc.getAttribute('svg.pair-qr', 'aria-label'), new RegExp(`\\?pair=${code}$`));

  // A wrong code is told plainly.
  await phone.fill('#pair-code', code === '000000' ? '111111' : '000000');
  await phone.click('#pair-button');
  await until(async () => (await phone.textContent('#pair-error')).includes('not right'), { what: 'wrong-code message' });

  // The phone opens the QR code's address: the code is filled in; it names itself and pairs.
  await phone.goto(`${phoneUrl}?pair=${code}`);
  await phone.waitForSelector('#pair-form');
  assert.equal(await phone.inputValue('#pair-code'), code);
  await phone.fill('#pair-name', "Anna's phone");
  await phone.click('#pair-button');
  await phone.waitForSelector('body[data-ready="true"]', { timeout: 15000 });
  assert.equal(new URL(phone.url()).search, '', 'the code is gone from the address');
  const cookies = await phoneBrowser.context.cookies(phoneUrl);
  const key = cookies.find((c) => c.name === 'quarlo_device');
  assert.ok(key && key.httpOnly && key.sameSite === 'Strict', JSON.stringify(cookies));

  // The phone uses the app: its changes reach the engine. It cannot manage devices.
  assert.equal((await ask(phone, 'GET', '/api/state')).status, 200);
  const put = await phone.evaluate(async () => (await fetch('/api/state/put', { method: 'POST',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ patch: { pairingNote: 'from the phone' } }) })).status);
  assert.equal(put, 200);
  assert.equal((await (await fetch(`${s.engine.url}api/state`)).json()).pairingNote, 'from the phone');
  await phone.evaluate(() => { location.hash = '#/settings'; });
  await phone.waitForSelector('h1 >> text=Settings');
  assert.equal((await ask(phone, 'GET', '/api/pairing/devices')).status, 403);
  assert.equal(await phone.locator('.devices-panel:not([hidden])').count(), 0);

  // The PC lists it (without a reload) and removes it.
  const row = pc.locator('.device-row', { hasText: "Anna's phone" });
  await row.waitFor({ timeout: 10000 });
  assert.match(await row.textContent(), /Chrome/);
  assert.equal(await pc.locator('#pair-code-text').count(), 0, 'the spent code is no longer shown');
  await row.getByRole('button', { name: 'Remove' }).click();
  await pc.click('#pair-confirm-remove');
  await pc.locator('.device-row', { hasText: "Anna's phone" }).waitFor({ state: 'detached' });

  // Its next request is refused: the app gives way to the pairing page, the API to 401.
  await phone.goto(phoneUrl);
  await phone.waitForSelector('#pair-form');
  assert.deepEqual(await ask(phone, 'GET', '/api/state'), { status: 401, body: NOT_PAIRED });

  // The open-network setting lets it in again without pairing.
  await pcSettings();
  await pc.check('#set-open-network');
  await until(async () => (await ask(phone, 'GET', '/api/state')).status === 200, { what: 'open network' });
  await phone.goto(phoneUrl);
  await phone.waitForSelector('body[data-ready="true"]', { timeout: 15000 });
  // And turned off, the phone is out again.
  await pc.uncheck('#set-open-network');
  await until(async () => (await ask(phone, 'GET', '/api/state')).status === 401, { what: 'open network off' });

  assert.deepEqual(phone.errors, []);
  assert.deepEqual(s.pageErrors, []);
});
