// Hardware: find the printers and GSM modems on this PC, choose the default printer, print a
// test page, open the cash drawer, and pick and test the modem that sends SMS.
import { h, clear, notify } from '../core/dom.js';
import { may } from '../suite/access.js';
import { suite } from '../suite/client.js';
import { field, input, select, panel, busyButton, statusLine, trimmed } from './forms.js';

export function render(root, ctx) {
  let scan = ctx.info.hardware && typeof ctx.info.hardware === 'object' ? ctx.info.hardware : { printers: [], modems: [] };
  const view = () => ctx.info.integrations || {};
  const mayPrint = may('canCreate') || may('canEdit');
  const maySave = may('canManageSettings');
  const printers = h('div');
  const modems = h('div');
  const scanStatus = statusLine();

  const paint = () => {
    clear(printers).append(printerPanel(scan, view(), { mayPrint, maySave, saved: reload }));
    clear(modems).append(modemPanel(scan, view(), { maySave, saved: reload }));
  };
  const reload = async () => {
    await ctx.refreshInfo();
    paint();
  };
  const scanBtn = busyButton('Scan for printers and modems', async () => {
    try {
      scan = await suite.scanHardware();
      const p = (scan.printers || []).length;
      const m = (scan.modems || []).length;
      scanStatus.say(`Found ${p} printer${p === 1 ? '' : 's'} and ${m} modem${m === 1 ? '' : 's'}.`, 'ok');
      paint();
    } catch (e) {
      scanStatus.say(e.message, 'error');
    }
  }, { kind: 'primary', iconName: 'search', busyLabel: 'Scanning…' });
  root.append(panel('Find hardware', h('p', { class: 'muted', text: scan.scannedAt
    ? `Last scan: ${scan.scannedAt}` : 'Printers and modems attached to this PC are listed after a scan.' }),
  h('div', { class: 'biz-actions' }, scanBtn), scanStatus.el), printers, modems);
  paint();
}

// A button whose work's reply, or failure, is said on `status`.
function reportingButton(label, call, status, opts) {
  return busyButton(label, async () => {
    try {
      const reply = await call();
      status.say(reply.message || 'Done.', 'ok');
    } catch (e) {
      status.say(e.message, 'error');
    }
  }, opts);
}

function printerPanel(scan, view, { mayPrint, maySave, saved }) {
  const status = statusLine();
  const list = (scan.printers || []).filter((p) => p && typeof p === 'object');
  const names = list.map((p) => p.name);
  const chosen = view.defaultPrinter || '';
  const pick = select([['', 'The system default printer'], ...names.map((n) => [n, n]),
    ...(chosen && !names.includes(chosen) ? [[chosen, `${chosen} (not found in the last scan)`]] : [])], chosen);
  const save = busyButton('Use as default', async () => {
    try {
      const reply = await suite.saveIntegrations({ defaultPrinter: pick.value });
      notify(reply.message || 'Saved.');
      await saved();
    } catch (e) {
      status.say(e.message, 'error');
    }
  }, { iconName: 'floppy-o', busyLabel: 'Saving…' });
  const test = reportingButton('Print a test page', () => suite.printText({ printerName: pick.value }), status,
    { iconName: 'print', busyLabel: 'Printing…' });
  const drawer = reportingButton('Open the cash drawer', () => suite.openCashDrawer({ printerName: pick.value }), status,
    { iconName: 'money', busyLabel: 'Opening…' });
  return panel('Printers',
    list.length ? h('ul', { class: 'biz-list', 'aria-label': 'Printers found' }, list.map((p) => h('li', {},
      h('div', { class: 'biz-main' }, h('strong', { text: p.name }), h('span', { class: 'muted small', text: p.port })),
      h('span', { class: `biz-badge${p.status === 'Offline' ? ' off' : ''}`, text: p.status }),
      p.isDefault ? h('span', { class: 'biz-badge', text: 'System default' }) : null)))
      : h('p', { class: 'muted', text: 'No printers found yet. Scan, or print on the system default.' }),
    field('Printer', pick),
    h('div', { class: 'biz-actions' }, maySave ? save : null, mayPrint ? test : null, mayPrint ? drawer : null),
    status.el);
}

function modemPanel(scan, view, { maySave, saved }) {
  const status = statusLine();
  const found = (scan.modems || []).filter((m) => m && typeof m === 'object');
  const port = input(view.modemPort || '', { autocomplete: 'off', placeholder: 'For example COM5 or /dev/ttyUSB0' });
  const number = input('', { autocomplete: 'off', inputmode: 'tel' });
  const useFound = (m) => {
    port.value = m.port || '';
    port.dataset.imei = m.imei || '';
    port.dataset.model = m.model || '';
  };
  const save = busyButton('Save modem', async () => {
    try {
      const body = { modemPort: trimmed(port) };
      if (port.dataset.imei !== undefined) Object.assign(body, { modemImei: port.dataset.imei, modemModel: port.dataset.model });
      const reply = await suite.saveIntegrations(body);
      notify(reply.message || 'Saved.');
      await saved();
    } catch (e) {
      status.say(e.message, 'error');
    }
  }, { iconName: 'floppy-o', busyLabel: 'Saving…' });
  const test = reportingButton('Send a test SMS', () => suite.sendSms({ channel: 'modem', modemPort: trimmed(port),
    recipient: trimmed(number), message: 'Test message from Quarlo Pod.' }), status,
  { iconName: 'paper-plane', busyLabel: 'Sending… (a few seconds per number)' });
  return panel('GSM modem',
    view.modemModel || view.modemImei ? h('p', { class: 'muted small', text: [view.modemModel, view.modemImei && `IMEI ${view.modemImei}`,
      view.simNetwork].filter(Boolean).join(' · ') }) : null,
    found.length ? h('ul', { class: 'biz-list', 'aria-label': 'Modems found' }, found.map((m) => h('li', {},
      h('div', { class: 'biz-main' }, h('strong', { text: m.model }), h('span', { class: 'muted small',
        text: [m.port, m.imei && `IMEI ${m.imei}`, m.status].filter(Boolean).join(' · ') })),
      h('button', { type: 'button', class: 'btn small', onclick: () => useFound(m) }, 'Use this modem')))) : null,
    h('div', { class: 'biz-grid' }, field('Modem port', port), field('Test number', number)),
    h('div', { class: 'biz-actions' }, maySave ? save : null, test), status.el);
}
