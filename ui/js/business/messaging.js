// Messaging: send one SMS, e-mail or WhatsApp message through the business's own provider
// (or the GSM modem), the providers' settings, the SMS log, and asking for a provider that is
// not in the lists. WhatsApp in "direct" mode sends nothing from the engine: the message opens
// in WhatsApp on this device instead.
import { h, clear } from '../core/dom.js';
import { may } from '../suite/access.js';
import { suite } from '../suite/client.js';
import { field, input, textarea, select, panel, busyButton, statusLine, trimmed } from './forms.js';
import { groupPanel, SMS_PROVIDERS, EMAIL_PROVIDERS, WA_PROVIDERS } from './settings-groups.js';

export function render(root, ctx) {
  const view = ctx.info.integrations || {};
  const mayManage = may('canManageSettings');
  const providers = h('div');
  const log = h('div');
  const paintProviders = () => {
    const v = ctx.info.integrations || {};
    clear(providers).append(...(mayManage ? ['sms', 'email', 'wa'].map((id) => groupPanel(id, v, reload)) : []));
    clear(log).append(smsLogPanel(ctx.info.smsLogs));
  };
  const reload = async () => {
    await ctx.refreshInfo();
    paintProviders();
  };
  root.append(sendPanel(view, reload), providers, log, providerRequestPanel(ctx.info.businessProfile || {}));
  paintProviders();
}

function providerName(kind, view) {
  if (kind === 'sms') {
    if (String(view.defaultSmsChannel || '').toLowerCase() === 'modem') return 'the GSM modem';
    const p = SMS_PROVIDERS[view.smsProvider || 'mspace'];
    return p ? p.label : view.smsProvider;
  }
  if (kind === 'email') return (EMAIL_PROVIDERS[view.emailProvider || 'resend'] || { label: view.emailProvider }).label;
  return (WA_PROVIDERS[view.waProvider || 'direct_wa'] || { label: view.waProvider }).label;
}

function sendPanel(view, afterSend) {
  const status = statusLine();
  const channel = select([['sms', 'SMS'], ['email', 'E-mail'], ['whatsapp', 'WhatsApp']], 'sms');
  const recipient = input('', { autocomplete: 'off', inputmode: 'tel' });
  const subject = input('', { autocomplete: 'off' });
  const message = textarea('', { rows: 4 });
  const via = h('p', { class: 'muted small' });
  const subjectField = field('Subject', subject);
  const recipientField = field('To', recipient);
  const paint = () => {
    const kind = channel.value;
    subjectField.hidden = kind !== 'email';
    recipient.setAttribute('inputmode', kind === 'email' ? 'email' : 'tel');
    recipientField.querySelector('label').textContent = kind === 'email' ? 'To (e-mail address)'
      : kind === 'whatsapp' ? 'To (WhatsApp number)' : 'To (phone numbers, separated by commas)';
    via.textContent = `Sends through ${providerName(kind === 'whatsapp' ? 'wa' : kind, view)}.`;
  };
  channel.addEventListener('change', paint);
  const send = busyButton('Send', async () => {
    const kind = channel.value;
    const body = { channel: kind, recipient: trimmed(recipient), message: trimmed(message) };
    if (kind === 'email' && trimmed(subject)) body.subject = trimmed(subject);
    try {
      const viaModem = kind === 'sms' && String(view.defaultSmsChannel || '').toLowerCase() === 'modem';
      const reply = viaModem ? await suite.sendSms({ recipient: body.recipient, message: body.message, channel: 'modem' })
        : await suite.sendMessage(body);
      if (reply.directWa) {
        const digits = body.recipient.replace(/\D/g, '');
        window.open(`https://wa.me/${digits}?text=${encodeURIComponent(body.message)}`, '_blank', 'noopener');
      }
      status.say(reply.message || 'Sent.', 'ok');
      message.value = '';
      await afterSend().catch(() => {});
    } catch (e) {
      status.say(e.message, 'error');
    }
  }, { kind: 'primary', iconName: 'paper-plane', busyLabel: 'Sending…' });
  paint();
  return panel('Send a message', field('Channel', channel), recipientField, subjectField, field('Message', message),
    via, h('div', { class: 'biz-actions' }, send), status.el);
}

function smsLogPanel(entries) {
  const rows = Array.isArray(entries) ? entries.filter((e) => e && typeof e === 'object') : [];
  if (!rows.length) return panel('SMS log', h('p', { class: 'muted', text: 'No SMS sent yet.' }));
  return panel('SMS log', h('div', { class: 'biz-table-wrap' }, h('table', { class: 'biz-table' },
    h('thead', {}, h('tr', {}, ['When', 'Through', 'Recipients', 'Outcome', 'Detail'].map((t) => h('th', { scope: 'col', text: t })))),
    h('tbody', {}, rows.map((e) => h('tr', {}, [e.createdAt, e.channel, e.recipients, e.status, e.summary]
      .map((v) => h('td', { text: v === undefined ? '' : String(v) }))))))));
}

function providerRequestPanel(profile) {
  const status = statusLine();
  const channel = select([['SMS', 'SMS'], ['Email', 'E-mail'], ['WhatsApp', 'WhatsApp'], ['Payments', 'Payments']], 'SMS');
  const name = input('', { autocomplete: 'off' });
  const country = input('', { autocomplete: 'country-name' });
  const contact = input('', { autocomplete: 'email' });
  const notes = textarea('', { rows: 3 });
  const send = busyButton('Ask for this provider', async () => {
    try {
      const reply = await suite.providerRequest({ channel: channel.value, providerName: trimmed(name),
        country: trimmed(country), contact: trimmed(contact), notes: trimmed(notes),
        businessName: String(profile.businessName || '') });
      status.say(reply.message || 'Your request was filed.', 'ok');
      name.value = '';
      notes.value = '';
    } catch (e) {
      status.say(e.message, 'error');
    }
  }, { iconName: 'paper-plane', busyLabel: 'Sending…' });
  return panel('Missing a provider?',
    h('p', { class: 'muted', text: 'Tell us which provider you use and we will add it.' }),
    h('div', { class: 'biz-grid' }, field('For', channel), field('Provider name', name), field('Country', country),
      field('Your e-mail or phone', contact)), field('Notes', notes), h('div', { class: 'biz-actions' }, send), status.el);
}
