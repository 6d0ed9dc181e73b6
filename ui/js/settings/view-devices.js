// Settings → Connect a phone: the pairing code with its QR code, the devices paired with
// this PC (rename, remove) and the setting that lets any device on the network in. Only
// the PC itself may manage devices; elsewhere the panel is not shown.
import { getJson, postJson } from '../core/api.js';
import { h, clear, button, icon, notify, notifyError } from '../core/dom.js';
import qrcode from '../vendor/qrcode.js';

const SVG = 'http://www.w3.org/2000/svg';
// While a code is shown, the list is read again this often so a phone that pairs
// appears on the PC without a reload.
const WATCH_MS = 3000;

// The QR code as an SVG drawn from the library's modules (no markup from text).
function qrSvg(text) {
  const qr = qrcode(0, 'M');
  qr.addData(text);
  qr.make();
  const count = qr.getModuleCount();
  const margin = 4;
  const size = count + margin * 2;
  let d = '';
  for (let r = 0; r < count; r += 1) {
    for (let c = 0; c < count; c += 1) {
      if (qr.isDark(r, c)) d += `M${c + margin},${r + margin}h1v1h-1z`;
    }
  }
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', `0 0 ${size} ${size}`);
  svg.setAttribute('class', 'pair-qr');
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', `QR code for ${text}`);
  svg.setAttribute('shape-rendering', 'crispEdges');
  const back = document.createElementNS(SVG, 'rect');
  back.setAttribute('width', String(size));
  back.setAttribute('height', String(size));
  back.setAttribute('fill', '#fff');
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', d);
  path.setAttribute('fill', '#000');
  svg.append(back, path);
  return svg;
}

function when(ms) {
  if (!ms) return '';
  return new Date(ms).toLocaleString(undefined, { year: 'numeric', month: 'short', day: 'numeric',
    hour: '2-digit', minute: '2-digit' });
}

function expiryText(left) {
  return `Works once, for ${left} more minute${left === 1 ? '' : 's'}.`;
}

function minutesLeft(expiresAt) {
  return Math.max(0, Math.ceil((expiresAt - Date.now()) / 60000));
}

// The panel and its clean-up. The panel stays empty (and hidden) unless this is the PC.
export function renderDevicesPanel() {
  const panel = h('section', { class: 'panel devices-panel', 'aria-labelledby': 'devices-h', hidden: true });
  const codeArea = h('div', { class: 'pair-code-area', 'aria-live': 'polite' });
  const list = h('ul', { class: 'device-list' });
  const openBox = h('input', { type: 'checkbox', id: 'set-open-network' });
  let code = null;
  let devices = [];
  let pairedBefore = new Set();  // the devices paired when the code was made
  let timer = 0;
  let disposed = false;

  const paintCode = () => {
    clear(codeArea);
    if (!code) {
      codeArea.append(h('p', { class: 'muted small', text: 'Show a code, then scan it with the phone\'s camera or open the address on the phone and type the code. A code works once, for 10 minutes.' }),
        button('Show pairing code', newCode, { iconName: 'qrcode', kind: 'primary', id: 'pair-show-code' }));
      return;
    }
    const left = minutesLeft(code.expiresAt);
    if (left <= 0) {
      codeArea.append(h('p', { class: 'error-text', role: 'alert', text: 'This code has expired.' }),
        button('New code', newCode, { iconName: 'refresh', id: 'pair-new-code' }));
      return;
    }
    codeArea.append(
      h('div', { class: 'pair-code-box' }, qrSvg(code.url),
        h('div', {},
          h('p', { class: 'muted small', text: 'Code' }),
          h('p', { class: 'pair-code', id: 'pair-code-text', text: code.code }),
          h('p', { class: 'muted small', id: 'pair-code-expiry', text: expiryText(left) }),
          h('p', { class: 'muted small' }, 'Or open ', h('strong', { class: 'pair-url', text: code.url.replace(/\?.*$/, '') }),
            ' on the phone and type the code.'),
          button('New code', newCode, { iconName: 'refresh', id: 'pair-new-code' }))));
  };

  const paintList = () => {
    clear(list);
    if (!devices.length) {
      list.append(h('li', { class: 'muted', text: 'No phone or other device is paired yet.' }));
      return;
    }
    for (const device of devices) list.append(deviceRow(device));
  };

  const deviceRow = (device) => {
    const row = h('li', { class: 'device-row', dataset: { deviceId: device.id } });
    const show = () => {
      clear(row).append(
        h('div', { class: 'device-info' },
          h('strong', { class: 'device-name', text: device.name }),
          h('span', { class: 'muted small', text: `${device.browser} · paired ${when(device.pairedAt)} · last used ${when(device.lastSeen)}` })),
        h('div', { class: 'device-actions' },
          button('Rename', rename, { iconName: 'pencil', kind: 'small' }),
          button('Remove', confirmRemove, { iconName: 'trash', kind: 'small' })));
    };
    const rename = () => {
      const input = h('input', { type: 'text', value: device.name, maxlength: '60', 'aria-label': 'Device name' });
      const save = async () => {
        try {
          applyList(await postJson('/api/pairing/rename', { id: device.id, name: input.value }));
          notify('Device renamed.');
        } catch (e) {
          notifyError(e);
        }
      };
      input.addEventListener('keydown', (e) => { if (e.key === 'Enter') save(); if (e.key === 'Escape') show(); });
      clear(row).append(input, h('div', { class: 'device-actions' },
        button('Save', save, { kind: 'small primary' }), button('Cancel', show, { kind: 'small' })));
      input.focus();
    };
    const confirmRemove = () => {
      clear(row).append(
        h('p', { text: `Remove ${device.name}? It stops working with Quarlo Pod at once and needs a new code to come back.` }),
        h('div', { class: 'device-actions' },
          button('Remove device', async () => {
            try {
              applyList(await postJson('/api/pairing/remove', { id: device.id }));
              notify(`${device.name} was removed.`);
            } catch (e) {
              notifyError(e);
            }
          }, { kind: 'small danger', id: 'pair-confirm-remove' }),
          button('Cancel', show, { kind: 'small' })));
    };
    show();
    return row;
  };

  const applyList = (reply) => {
    devices = reply.devices || [];
    openBox.checked = !!reply.openNetwork;
    paintList();
  };

  const refresh = async () => {
    try {
      applyList(await getJson('/api/pairing/devices'));
      panel.hidden = false;
    } catch (e) {
      // Another device than the PC: the PC manages pairing.
      if (e.status !== 403) notifyError(e);
      panel.hidden = true;
      return false;
    }
    return true;
  };

  const tick = async () => {
    if (disposed) return;
    if (code) {
      await refresh();
      // The code is spent once a device has paired with it.
      const newcomer = devices.find((d) => !pairedBefore.has(d.id));
      if (newcomer) {
        notify(`${newcomer.name} is now paired.`);
        code = null;
      }
      const left = code ? minutesLeft(code.expiresAt) : 0;
      const expiry = codeArea.querySelector('#pair-code-expiry');
      // Only the time left changes while the code stands; the rest (and the focus) stays.
      if (left > 0 && expiry) expiry.textContent = expiryText(left);
      else paintCode();
      if (!code) return;
      if (minutesLeft(code.expiresAt) <= 0) return;
    }
    timer = setTimeout(tick, WATCH_MS);
  };

  async function newCode() {
    try {
      code = await postJson('/api/pairing/code');
      pairedBefore = new Set(devices.map((d) => d.id));
      paintCode();
      clearTimeout(timer);
      timer = setTimeout(tick, WATCH_MS);
    } catch (e) {
      notifyError(e);
    }
  }

  openBox.addEventListener('change', async () => {
    const enabled = openBox.checked;
    try {
      applyList(await postJson('/api/pairing/open-network', { enabled }));
      notify(enabled ? 'Any device on this network can now use Quarlo Pod.' : 'Only paired devices can use Quarlo Pod now.');
    } catch (e) {
      openBox.checked = !enabled;
      notifyError(e);
    }
  });

  panel.append(
    h('h2', { id: 'devices-h' }, icon('mobile'), ' Connect a phone'),
    codeArea,
    h('h3', { text: 'Paired devices' }), list,
    h('div', { class: 'field check' }, openBox,
      h('label', { for: 'set-open-network', text: 'Let any device on this network use Quarlo Pod without pairing' })),
    h('p', { class: 'muted small warning-text', text: 'Warning: with this on, anyone whose phone or computer joins this network (guests, neighbours on a shared Wi-Fi) can play, change and delete everything in Quarlo Pod, as if they sat at this PC.' }));
  paintCode();
  refresh();

  return {
    el: panel,
    dispose() {
      disposed = true;
      clearTimeout(timer);
    },
  };
}
