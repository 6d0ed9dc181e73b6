// Reports of the interface's own failures (an uncaught error or rejected promise). They go
// to the vendor only when the listener agreed, once for all (the choice is kept on this
// device); until then at most a few wait in memory and the listener is asked once.
import { h, notify } from '../core/dom.js';
import { suite } from './client.js';

const CONSENT_KEY = 'quarlo.errorReports'; // "yes" or "no"; not a secret
const MAX_WAITING = 5;
const waiting = [];
let asked = false;

export function reportsAllowed() {
  try {
    return localStorage.getItem(CONSENT_KEY) === 'yes';
  } catch {
    return false;
  }
}

export function allowReports(on) {
  try {
    localStorage.setItem(CONSENT_KEY, on ? 'yes' : 'no');
  } catch {
    // The choice lasts for this page only.
  }
  if (!on) waiting.length = 0;
}

function decided() {
  try {
    return localStorage.getItem(CONSENT_KEY) !== null;
  } catch {
    return false;
  }
}

export function pendingReports() {
  return waiting.length;
}

export async function sendPendingReports() {
  while (waiting.length && reportsAllowed()) {
    const report = waiting.shift();
    try {
      await suite.sendErrorReport(report);
    } catch {
      return;
    }
  }
}

function capture(message, stack) {
  // Only the address's screen, never its query or anything typed.
  const section = (/^#\/([a-z-]+)/.exec(location.hash) || [])[1] || 'discover';
  const report = { section, error_message: String(message || '').slice(0, 500), error_stack: String(stack || '').slice(0, 4000),
    url: `${location.origin}${location.pathname}#/${section}`, user_agent: navigator.userAgent };
  if (waiting.length < MAX_WAITING) waiting.push(report);
  if (reportsAllowed()) sendPendingReports();
  else if (!decided() && !asked) ask();
}

function ask() {
  asked = true;
  const area = document.getElementById('toast');
  if (!area) return;
  const yes = h('button', { type: 'button', class: 'btn small', text: 'Send report' });
  const no = h('button', { type: 'button', class: 'btn small', text: 'Not now' });
  area.className = 'toast show info';
  area.setAttribute('role', 'status');
  area.replaceChildren(h('span', { class: 'toast-text', text: 'Something on this screen went wrong. Send a short report to Quarlo so it gets fixed?' }), yes, no);
  yes.addEventListener('click', () => {
    allowReports(true);
    area.classList.remove('show');
    sendPendingReports().then(() => notify('Thank you: the report was sent.'));
  });
  no.addEventListener('click', () => area.classList.remove('show'));
}

export function watchErrors() {
  window.addEventListener('error', (e) => capture(e.error && e.error.message ? e.error.message : e.message, e.error && e.error.stack));
  window.addEventListener('unhandledrejection', (e) => {
    const r = e.reason;
    capture(r && r.message ? r.message : String(r), r && r.stack);
  });
}
