// Payments from the business's customers: an M-Pesa prompt through Paystack (with the hosted
// checkout page when the prompt cannot be sent) and PayPal checkout. After the start the
// screen asks the engine every few seconds until the payment is paid or has failed, and says
// which in words. Polling stops when the screen closes.
import { h, clear } from '../core/dom.js';
import { suite } from '../suite/client.js';
import { field, input, checkbox, panel, busyButton, statusLine, trimmed } from './forms.js';

const POLL_MS = 3000;
const GIVE_UP_MS = 10 * 60 * 1000;
const PAYSTACK_FAILED = new Set(['failed', 'abandoned', 'reversed', 'cancelled']);
const PAYPAL_FAILED = new Set(['voided', 'cancelled', 'declined']);

export function render(root) {
  const polls = new Set();
  root.append(paystackPanel(polls), paypalPanel(polls));
  return () => {
    for (const stop of polls) stop();
    polls.clear();
  };
}

// Ask `verify()` until it says paid or a failed status; `say` tells each step.
function poll(polls, verify, failed, say, label) {
  const started = Date.now();
  let timer = 0;
  let stopped = false;
  const stop = () => {
    stopped = true;
    clearTimeout(timer);
    polls.delete(stop);
  };
  polls.add(stop);
  const tick = async () => {
    if (stopped) return;
    try {
      const r = await verify();
      if (stopped) return;
      const status = String(r.status || 'pending').toLowerCase();
      if (r.paid) {
        say(`Paid. ${label} confirmed${r.amount !== undefined ? ` (${Number(r.amount).toFixed(2)})` : ''}.`, 'ok', 'paid');
        stop();
        return;
      }
      if (failed.has(status)) {
        say(`Not paid: the payment was ${status}${r.gateway_response ? ` (${r.gateway_response})` : ''}. You can try again.`,
          'error', 'failed');
        stop();
        return;
      }
      say(`Waiting for the customer to pay… (${status})`, 'info', 'waiting');
    } catch (e) {
      if (stopped) return;
      say(`Still waiting; the last check failed: ${e.message}`, 'info', 'waiting');
    }
    if (Date.now() - started > GIVE_UP_MS) {
      say('No confirmation after 10 minutes. Check your payment account before you try again.', 'error', 'timeout');
      stop();
      return;
    }
    timer = setTimeout(tick, POLL_MS);
  };
  timer = setTimeout(tick, POLL_MS);
  return stop;
}

const safeLink = (url) => (/^https?:\/\//i.test(String(url || '')) ? String(url) : '');

// A start button for one way of paying, with its status line, the customer's link and the
// payment's state as the polling sees it. `begin()` starts the payment and gives back
// { reply, link, verify } for the engine's reply, the customer's address and the check to poll.
function paymentRunner(polls, { label, iconName, linkText, waitText, failed, what, begin }) {
  const status = statusLine();
  const state = h('p', { class: 'biz-pay-state', role: 'status', 'aria-live': 'polite' });
  const link = h('div');
  const say = (text, kind, phase) => {
    state.textContent = text;
    state.dataset.kind = kind;
    state.dataset.phase = phase;
  };
  let stop = null;
  const start = busyButton(label, async () => {
    if (stop) stop();
    clear(link);
    say('', 'info', '');
    try {
      const { reply, url, verify } = await begin();
      status.say(reply.message || 'Payment started.', 'ok');
      if (safeLink(url)) {
        link.append(h('p', {}, `${linkText} `, h('a', { href: safeLink(url), target: '_blank', rel: 'noopener noreferrer',
          text: safeLink(url) })));
      }
      say(waitText, 'info', 'waiting');
      stop = poll(polls, verify, failed, say, what);
    } catch (e) {
      status.say(e.message, 'error');
    }
  }, { kind: 'primary', iconName, busyLabel: 'Starting…' });
  return [h('div', { class: 'biz-actions' }, start), status.el, link, state];
}

function paystackPanel(polls) {
  const amount = input('', { inputmode: 'decimal', autocomplete: 'off' });
  const phone = input('', { inputmode: 'tel', autocomplete: 'off', placeholder: '07XX XXX XXX' });
  const email = input('', { inputmode: 'email', autocomplete: 'off' });
  const description = input('', { autocomplete: 'off' });
  const hosted = checkbox('Send a checkout link instead of a phone prompt', false);
  const runner = paymentRunner(polls, { label: 'Request payment', iconName: 'money', linkText: 'Checkout page for the customer:',
    waitText: 'Waiting for the customer to pay…', failed: PAYSTACK_FAILED, what: 'Paystack payment',
    begin: async () => {
      const reply = await suite.startPaystack({ amount: Number(trimmed(amount)) || 0, phone: trimmed(phone),
        email: trimmed(email), description: trimmed(description), hostedOnly: hosted.box.checked });
      return { reply, url: reply.authorization_url, verify: () => suite.verifyPaystack(reply.reference) };
    } });
  return panel('M-Pesa and cards (Paystack)',
    h('div', { class: 'biz-grid' }, field('Amount', amount), field('Customer phone (M-Pesa)', phone),
      field('Customer e-mail', email, 'Needed for the checkout link.'), field('What it is for', description)),
    hosted.el, ...runner);
}

function paypalPanel(polls) {
  const amount = input('', { inputmode: 'decimal', autocomplete: 'off' });
  const description = input('', { autocomplete: 'off' });
  const open = checkbox('Open the checkout on this PC', true);
  const runner = paymentRunner(polls, { label: 'Start PayPal checkout', iconName: 'credit-card',
    linkText: 'Approval page for the customer:', waitText: 'Waiting for the customer to approve…', failed: PAYPAL_FAILED,
    what: 'PayPal payment',
    begin: async () => {
      const reply = await suite.startPaypal({ amountUsd: Number(trimmed(amount)) || 0, description: trimmed(description),
        openBrowser: open.box.checked });
      return { reply, url: reply.approve_url, verify: () => suite.verifyPaypal(reply.orderId) };
    } });
  return panel('PayPal (US dollars)',
    h('div', { class: 'biz-grid' }, field('Amount in USD', amount), field('What it is for', description)),
    open.el, ...runner);
}
