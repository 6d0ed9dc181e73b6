// Help & support: the ticket form (name, e-mail or WhatsApp, subject, message) with the
// vendor's contacts, the tickets sent from this PC and those still waiting to be sent, and
// the choice to send reports of the interface's own failures.
import { h, icon, button, notify, spinner } from '../../core/dom.js';
import { suite } from '../client.js';
import { screenHead, field, checkField, failureBox, localTime } from '../widgets.js';
import { refreshAlerts, onInfo } from '../alerts.js';
import { reportsAllowed, allowReports, pendingReports, sendPendingReports } from '../error-reports.js';

function contacts(about) {
  const a = about || {};
  const open = (url) => suite.openUrl(url).catch((e) => notify(e.message, 'error'));
  return h('ul', { class: 'plain-list contacts' },
    a.email ? h('li', {}, icon('envelope'), ' ', h('a', { href: `mailto:${a.email}`, text: a.email })) : null,
    a.whatsapp ? h('li', {}, icon('whatsapp'), ' ', a.whatsappUrl
      ? h('a', { href: a.whatsappUrl, text: `WhatsApp ${a.whatsapp}`, onclick: (e) => { e.preventDefault(); open(a.whatsappUrl); } })
      : h('span', { text: `WhatsApp ${a.whatsapp}` })) : null,
    a.website ? h('li', {}, icon('globe'), ' ', h('a', { href: a.website, text: a.website, onclick: (e) => { e.preventDefault(); open(a.website); } })) : null);
}

function ticketList(tickets) {
  const list = (Array.isArray(tickets) ? tickets : []).filter((t) => t && typeof t === 'object');
  if (!list.length) return h('p', { class: 'muted', id: 'tickets-empty', text: 'No requests sent from this PC yet.' });
  return h('ul', { class: 'plain-list', id: 'ticket-list' }, list.map((t) => h('li', { class: 'list-row ticket-row' },
    h('div', { class: 'grow' }, h('p', { class: 'strong', text: t.subject || 'Support request' }),
      h('p', { class: 'muted small', text: `${localTime(t.createdAt)} · ${t.ticketRef || ''}` })),
    h('span', { class: `ticket-state ${t.synced ? 'sent' : 'waiting'}`, text: t.synced ? 'Sent' : 'Waiting to send' }))));
}

export function renderSupport(root) {
  let disposed = false;
  const about = h('div', {}, spinner('Loading…'));
  const tickets = h('div', {});
  const name = h('input', { type: 'text', autocomplete: 'name' });
  const email = h('input', { type: 'text', inputmode: 'email', autocomplete: 'email' });
  const phone = h('input', { type: 'text', inputmode: 'tel', autocomplete: 'tel' });
  const subject = h('input', { type: 'text' });
  const message = h('textarea', { rows: '5' });
  const result = h('div', { 'aria-live': 'polite', id: 'ticket-result' });
  const send = h('button', { type: 'submit', class: 'btn primary', id: 'ticket-send' }, icon('paper-plane'), h('span', { text: 'Send' }));
  const form = h('form', { class: 'ticket-form', novalidate: true },
    field('tk-name', 'Your name', name),
    h('div', { class: 'row wrap two' }, field('tk-email', 'E-mail', email), field('tk-phone', 'WhatsApp number', phone)),
    h('p', { class: 'muted small', text: 'Give an e-mail or a WhatsApp number so we can reply.' }),
    field('tk-subject', 'Subject (optional)', subject),
    field('tk-message', 'How can we help?', message),
    result, h('div', { class: 'row end' }, send));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    result.replaceChildren();
    send.disabled = true;
    try {
      const reply = await suite.sendTicket({ name: name.value, email: email.value, phone: phone.value,
        subject: subject.value, message: message.value });
      message.value = '';
      subject.value = '';
      result.replaceChildren(h('p', { class: 'outcome ok', role: 'status', text: reply.synced
        ? `Sent. Your reference is ${reply.ticketRef}; we reply by e-mail or WhatsApp.`
        : `Saved as ${reply.ticketRef}. We could not reach Quarlo right now; it is sent as soon as this PC is online.` }));
      refreshAlerts();
    } catch (err) {
      result.replaceChildren(err.status === 200 || err.status === 422
        ? h('p', { class: 'error-text', role: 'alert', text: err.message }) : failureBox(err));
    } finally {
      send.disabled = false;
    }
  });

  const consent = checkField('tk-reports', 'Send a report to Quarlo when this screen runs into a problem', reportsAllowed(),
    'Reports name the screen and the error only, never your podcasts or passwords.');
  const waiting = h('p', { class: 'muted small', id: 'reports-waiting' });
  const paintWaiting = () => {
    const n = pendingReports();
    waiting.textContent = n ? `${n} problem report(s) are waiting for your permission.` : '';
  };
  consent.input.addEventListener('change', async () => {
    allowReports(consent.input.checked);
    if (consent.input.checked) await sendPendingReports();
    paintWaiting();
  });
  paintWaiting();

  root.append(...screenHead('life-ring', 'Help & support'),
    h('div', { class: 'support-grid' },
      h('section', { class: 'panel', 'aria-labelledby': 'tk-h' }, h('h2', { id: 'tk-h', text: 'Ask for help' }), form),
      h('div', {},
        h('section', { class: 'panel', 'aria-labelledby': 'ct-h' }, h('h2', { id: 'ct-h', text: 'Contact Quarlo' }), about),
        h('section', { class: 'panel', 'aria-labelledby': 'tl-h' }, h('h2', { id: 'tl-h', text: 'Your requests' }), tickets),
        h('section', { class: 'panel', 'aria-labelledby': 'er-h' }, h('h2', { id: 'er-h', text: 'Problem reports' }), consent.el, waiting))));

  const paint = (info) => {
    about.replaceChildren(contacts(info.about));
    tickets.replaceChildren(ticketList(info.tickets));
  };
  const stop = onInfo((info) => { if (!disposed) paint(info); });
  refreshAlerts().then((info) => {
    if (disposed) return;
    if (info) paint(info);
    else about.replaceChildren(failureBox(new Error('The contacts could not be read. Make sure Quarlo Pod is still running.')));
  });
  return () => { disposed = true; stop(); };
}
