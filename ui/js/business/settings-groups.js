// Editors for the integrations record, one per group as the record groups them: Paystack,
// PayPal, the MSpace gateway, the SMS, e-mail and WhatsApp providers, hardware, team sync and
// notifications. A group saves only its own members. Secrets are never shown: the engine's
// view gives a "configured" flag and a mask, a secret field starts empty, and an empty secret
// is not sent (the engine keeps what it has). Provider credentials inside a provider's
// configuration are sent empty when untouched, which the engine also reads as "keep".
import { h, notify } from '../core/dom.js';
import { suite } from '../suite/client.js';
import { field, input, select, checkbox, secretField, panel, busyButton, statusLine, trimmed } from './forms.js';

const CREDENTIALS = new Set(['apiKey', 'apiSecret', 'authToken', 'accessToken']);

export const SMS_PROVIDERS = {
  mspace: { label: 'MSpace Bulk SMS', fields: [] },
  africastalking: { label: "Africa's Talking", fields: [['username', 'Username'], ['apiKey', 'API key'], ['senderId', 'Sender ID (optional)']] },
  twilio: { label: 'Twilio', fields: [['accountSid', 'Account SID'], ['authToken', 'Auth token'], ['fromNumber', 'From number']] },
  vonage: { label: 'Vonage', fields: [['apiKey', 'API key'], ['apiSecret', 'API secret'], ['senderId', 'Sender ID (optional)']] },
  clicksend: { label: 'ClickSend', fields: [['username', 'Username'], ['apiKey', 'API key']] },
};
const EMAIL_FIELDS = [['apiKey', 'API key'], ['fromEmail', 'From e-mail'], ['fromName', 'From name']];
export const EMAIL_PROVIDERS = {
  resend: { label: 'Resend', fields: EMAIL_FIELDS },
  sendgrid: { label: 'SendGrid', fields: EMAIL_FIELDS },
  brevo: { label: 'Brevo', fields: EMAIL_FIELDS },
  mailgun: { label: 'Mailgun', fields: [...EMAIL_FIELDS, ['domain', 'Sending domain']] },
  postmark: { label: 'Postmark', fields: EMAIL_FIELDS },
};
export const WA_PROVIDERS = {
  direct_wa: { label: 'Open WhatsApp on this device (no account needed)', fields: [] },
  meta_cloud: { label: 'Meta WhatsApp Cloud API', fields: [['phoneNumberId', 'Phone number ID'], ['accessToken', 'Access token']] },
  twilio_wa: { label: 'Twilio WhatsApp', fields: [['accountSid', 'Account SID'], ['authToken', 'Auth token'], ['fromNumber', 'From number']] },
  ultramsg: { label: 'UltraMsg', fields: [['instanceUrl', 'Instance address'], ['accessToken', 'Access token']] },
};

// One provider choice with its configuration's fields; `read()` gives the members to save.
function providerEditor(kind, providers, chosen, config, fallback) {
  const pick = select(Object.entries(providers).map(([id, p]) => [id, p.label]), chosen in providers ? chosen : fallback);
  const box = h('div', { class: 'biz-grid' });
  let controls = [];
  const paint = () => {
    const id = pick.value;
    const same = id === chosen;
    controls = providers[id].fields.map(([key, label]) => {
      if (CREDENTIALS.has(key)) {
        const stored = same ? String(config[key] || '') : '';
        const s = secretField(label, { configured: !!stored, mask: stored });
        return { key, control: s.control, el: s.el };
      }
      const control = input(same ? config[key] || '' : '', { autocomplete: 'off' });
      return { key, control, el: field(label, control) };
    });
    box.replaceChildren(...controls.map((c) => c.el));
  };
  pick.addEventListener('change', paint);
  paint();
  return {
    el: h('div', {}, field(`${kind} provider`, pick), box),
    read() {
      const cfg = Object.fromEntries(controls.map((c) => [c.key, trimmed(c.control)]));
      return { provider: pick.value, config: cfg };
    },
  };
}

function simple(view, fields) {
  return fields.map(([key, label, kind, options]) => {
    if (kind === 'secret') {
      const s = secretField(label, { configured: !!view[`${key}Configured`], mask: view[`${key}Mask`] });
      return { key, secret: true, control: s.control, el: s.el };
    }
    if (kind === 'select') {
      const control = select(options, view[key]);
      return { key, control, el: field(label, control) };
    }
    if (kind === 'bool') {
      const c = checkbox(label, view[key]);
      return { key, bool: true, control: c.box, el: c.el };
    }
    const control = input(view[key] || '', { autocomplete: 'off' });
    return { key, control, el: field(label, control) };
  });
}

function readSimple(controls) {
  const out = {};
  for (const c of controls) {
    if (c.bool) out[c.key] = c.control.checked;
    else if (c.secret) { if (trimmed(c.control)) out[c.key] = trimmed(c.control); }
    else out[c.key] = trimmed(c.control);
  }
  return out;
}

// The view names a secret's flags differently from the record's key.
const SECRET_VIEW = { paystackSecretKey: 'paystackSecret', paypalClientSecret: 'paypalSecret', mspaceApiKey: 'mspaceApiKey' };

function withSecretNames(view) {
  const v = { ...view };
  for (const [key, stem] of Object.entries(SECRET_VIEW)) {
    v[`${key}Configured`] = view[`${stem}Configured`];
    v[`${key}Mask`] = view[`${stem}Mask`];
  }
  v.syncPasskeyConfigured = view.syncPasskeyConfigured;
  v.syncPasskeyMask = '';
  return v;
}

const GROUPS = {
  paystack: { title: 'Paystack (M-Pesa and cards)', fields: [['paystackPublicKey', 'Public key'],
    ['paystackSecretKey', 'Secret key', 'secret'], ['paystackCurrency', 'Currency', 'select',
      [['KES', 'KES — Kenyan shilling'], ['NGN', 'NGN — Naira'], ['GHS', 'GHS — Cedi'], ['ZAR', 'ZAR — Rand'], ['USD', 'USD — US dollar']]]] },
  paypal: { title: 'PayPal', fields: [['paypalClientId', 'Client ID'], ['paypalClientSecret', 'Client secret', 'secret'],
    ['paypalMode', 'Mode', 'select', [['live', 'Live'], ['sandbox', 'Sandbox (testing)']]]] },
  mspace: { title: 'MSpace Bulk SMS gateway', fields: [['mspaceEndpoint', 'Gateway address'],
    ['mspaceApiKey', 'API key', 'secret'], ['mspaceUsername', 'Username'], ['mspaceSenderId', 'Sender ID'],
    ['mspaceMethod', 'Request style', 'select', [['POST_JSON', 'POST (JSON)'], ['POST_XML', 'POST (XML)'], ['GET', 'GET']]]] },
  hardware: { title: 'Printer and GSM modem', fields: [['defaultPrinter', 'Default printer (empty: the system default)'],
    ['defaultSmsChannel', 'Send SMS through', 'select', [['mspace', 'The SMS gateway'], ['modem', 'The GSM modem']]],
    ['modemPort', 'Modem port'], ['modemImei', 'Modem IMEI'], ['modemModel', 'Modem model'], ['simNetwork', 'SIM network']] },
  sync: { title: 'Team sync', fields: [['syncRoomCode', 'Team sync code'], ['syncPasskey', 'Team sync password', 'secret'],
    ['cloudSyncEnabled', 'Sync through the cloud automatically', 'bool']] },
  notifications: { title: 'Notifications', fields: [['notificationsEnabled', 'Show desktop notifications', 'bool']] },
};

// A panel that edits one group; `onSaved` runs after a save (to read the masked view again).
export function groupPanel(id, view, onSaved = async () => {}) {
  const status = statusLine();
  const v = withSecretNames(view || {});
  let read;
  let body;
  if (id === 'sms' || id === 'email' || id === 'wa') {
    const [kind, providers, fallback] = { sms: ['SMS', SMS_PROVIDERS, 'mspace'], email: ['E-mail', EMAIL_PROVIDERS, 'resend'],
      wa: ['WhatsApp', WA_PROVIDERS, 'direct_wa'] }[id];
    const member = { sms: 'sms', email: 'email', wa: 'wa' }[id];
    const editor = providerEditor(kind, providers, view[`${member}Provider`], view[`${member}ProviderConfig`] || {}, fallback);
    body = editor.el;
    read = () => {
      const { provider, config } = editor.read();
      return { [`${member}Provider`]: provider, [`${member}ProviderConfig`]: config };
    };
  } else {
    const controls = simple(v, GROUPS[id].fields);
    body = h('div', { class: 'biz-grid' }, controls.map((c) => c.el));
    read = () => readSimple(controls);
  }
  const title = GROUPS[id] ? GROUPS[id].title : { sms: 'SMS provider', email: 'E-mail provider', wa: 'WhatsApp provider' }[id];
  const save = busyButton('Save', async () => {
    try {
      const reply = await suite.saveIntegrations(read());
      status.say(reply.message || 'Saved.', 'ok');
      notify(reply.message || 'Saved.');
      await onSaved();
    } catch (e) {
      status.say(e.message, 'error');
    }
  }, { kind: 'primary', iconName: 'floppy-o', busyLabel: 'Saving…' });
  const extra = id === 'sync' && view.lastCloudSyncAt
    ? h('p', { class: 'muted small', text: `Last cloud sync: ${view.lastCloudSyncAt}` }) : null;
  const el = panel(title, body, extra, h('div', { class: 'biz-actions' }, save), status.el);
  el.dataset.group = id;
  return el;
}

export const GROUP_ORDER = ['paystack', 'paypal', 'mspace', 'sms', 'email', 'wa', 'hardware', 'sync', 'notifications'];
