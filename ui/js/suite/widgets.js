// Small pieces the suite screens share: form fields, the in-place explanations for a
// refused or failed request, a progress bar for long work and a confirmation dialog.
import { h, icon, button, errorBox } from '../core/dom.js';

export function field(id, label, control, hint) {
  control.id = id;
  const hintId = hint ? `${id}-hint` : null;
  if (hintId) control.setAttribute('aria-describedby', hintId);
  return h('div', { class: 'field' }, h('label', { for: id, text: label }), control,
    hint ? h('p', { class: 'muted small', id: hintId, text: hint }) : null);
}

export function checkField(id, label, checked, hint) {
  const input = h('input', { type: 'checkbox', id, checked: !!checked });
  const hintId = hint ? `${id}-hint` : null;
  if (hintId) input.setAttribute('aria-describedby', hintId);
  const el = h('div', { class: 'field check' }, input, h('label', { for: id, text: label }));
  return { el: hint ? h('div', {}, el, h('p', { class: 'muted small check-hint', id: hintId, text: hint })) : el, input };
}

export function select(options, value) {
  return h('select', {}, options.map(([v, label]) => h('option', { value: v, selected: String(v) === String(value) }, label)));
}

// The heading of a suite screen, with a link back to Settings.
export function screenHead(iconName, title, ...extra) {
  return [
    h('a', { class: 'back-link', href: '#/settings' }, icon('chevron-left'), h('span', { text: 'Settings' })),
    h('header', { class: 'view-head' }, h('h1', {}, icon(iconName), ` ${title}`), ...extra),
  ];
}

// What a refused or failed request shows in place of the screen or panel it was for.
export function failureBox(err, retry) {
  if (err && err.denied) {
    return h('div', { class: 'suite-denied', role: 'alert' }, icon('lock'),
      h('div', {}, h('p', { class: 'strong', text: 'Your staff account cannot do this.' }),
        h('p', { class: 'muted', text: `${err.message} Ask your administrator if you need it.` })));
  }
  if (err && err.signInRequired) {
    return h('div', { class: 'suite-denied', role: 'alert' }, icon('lock'),
      h('div', {}, h('p', { class: 'strong', text: 'Sign in to see this.' }),
        h('p', { class: 'muted', text: err.message }),
        retry ? button('Try again', retry, { iconName: 'refresh', kind: 'small' }) : null));
  }
  return errorBox(err && err.message ? err.message : 'Something went wrong. Try again.', retry);
}

// A labelled progress bar; set(done, total, text) with total 0 shows it as busy.
export function progressBar(label) {
  const bar = h('progress', { max: '100', 'aria-label': label });
  const text = h('p', { class: 'muted small progress-text', 'aria-live': 'polite' });
  const el = h('div', { class: 'suite-progress' }, bar, text);
  return {
    el,
    set(done, total, words) {
      if (total > 0) bar.value = Math.min(100, Math.round((done / total) * 100));
      else bar.removeAttribute('value');
      text.textContent = words || '';
    },
  };
}

// Asks before something that replaces data. Resolves true when confirmed.
export function confirmDialog({ title, lines = [], confirmLabel = 'Continue', danger = false, extra = null }) {
  return new Promise((resolve) => {
    const titleId = `confirm-${Date.now()}`;
    const dialog = h('dialog', { class: 'suite-dialog', 'aria-labelledby': titleId });
    const finish = (ok) => {
      dialog.close();
      dialog.remove();
      resolve(ok);
    };
    dialog.append(h('h2', { id: titleId, text: title }), ...lines.map((t) => h('p', { text: t })),
      extra || '',
      h('div', { class: 'row end wrap' }, button('Cancel', () => finish(false)),
        button(confirmLabel, () => finish(true), { kind: danger ? 'danger' : 'primary' })));
    dialog.addEventListener('cancel', (e) => {
      e.preventDefault();
      finish(false);
    });
    document.body.append(dialog);
    dialog.showModal();
  });
}

// "2026-12-14 09:05:33" as the listener's own date and time; other text as it is.
export function localTime(text, { seconds = false } = {}) {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})(?::(\d{2}))?$/.exec(String(text || ''));
  if (!m) return String(text || '');
  const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0));
  return d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: seconds ? 'medium' : 'short' });
}

// Busy state of a button while its work runs.
export async function busy(btn, work) {
  btn.disabled = true;
  btn.classList.add('busy');
  try {
    return await work();
  } finally {
    btn.disabled = false;
    btn.classList.remove('busy');
  }
}
