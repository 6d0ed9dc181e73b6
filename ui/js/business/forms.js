// Form pieces shared by the Business screens: labelled fields, selects, switches, secret
// fields that never show a stored secret, a status line read out to screen readers, and a
// button that stays busy while its work runs.
import { h, icon } from '../core/dom.js';

let seq = 0;
const nextId = (stem) => `biz-${stem}-${(seq += 1)}`;

// A labelled control; `hint` is tied to the control for screen readers.
export function field(label, control, hint = '') {
  if (!control.id) control.id = nextId('f');
  const hintEl = hint ? h('p', { class: 'muted small', id: `${control.id}-hint`, text: hint }) : null;
  if (hintEl) control.setAttribute('aria-describedby', hintEl.id);
  return h('div', { class: 'field' }, h('label', { for: control.id, text: label }), control, hintEl);
}

export function input(value = '', attrs = {}) {
  return h('input', { type: 'text', value: value ?? '', autocomplete: 'off', ...attrs });
}

export function textarea(value = '', attrs = {}) {
  const el = h('textarea', { rows: 4, ...attrs });
  el.value = value ?? '';
  return el;
}

export function select(options, value, attrs = {}) {
  return h('select', attrs, options.map(([v, label]) =>
    h('option', { value: v, selected: String(v) === String(value ?? '') }, label)));
}

export function checkbox(label, checked, attrs = {}) {
  const box = h('input', { type: 'checkbox', id: nextId('c'), checked: !!checked, ...attrs });
  return { box, el: h('div', { class: 'field check' }, box, h('label', { for: box.id, text: label })) };
}

// A secret the engine keeps: the field starts empty, says whether one is saved (with the
// engine's mask, never the secret), and an empty field on save keeps the stored one.
export function secretField(label, { configured = false, mask = '' } = {}) {
  const control = h('input', { type: 'password', autocomplete: 'new-password', value: '',
    placeholder: configured ? `Saved${mask ? ` (${mask})` : ''} — leave empty to keep it` : 'Not set' });
  return { control, el: field(label, control, configured ? 'A key is saved. Type a new one to replace it.' : '') };
}

// A polite live region for outcomes of the screen's work, said in words.
export function statusLine() {
  const el = h('p', { class: 'biz-status', role: 'status', 'aria-live': 'polite' });
  return {
    el,
    say(text, kind = 'info') {
      el.textContent = text || '';
      el.dataset.kind = kind;
    },
  };
}

// A button that disables itself while `work` runs and shows that it is working.
export function busyButton(label, work, { kind = '', iconName, busyLabel = 'Working…' } = {}) {
  const text = h('span', { text: label });
  const btn = h('button', { type: 'button', class: `btn ${kind}`.trim() },
    iconName ? icon(iconName) : null, text);
  btn.addEventListener('click', async () => {
    if (btn.disabled) return;
    btn.disabled = true;
    btn.setAttribute('aria-busy', 'true');
    text.textContent = busyLabel;
    try {
      await work();
    } finally {
      btn.disabled = false;
      btn.removeAttribute('aria-busy');
      text.textContent = label;
    }
  });
  return btn;
}

// A titled panel of the screen.
export function panel(title, ...kids) {
  const id = nextId('h');
  return h('section', { class: 'panel', 'aria-labelledby': id }, h('h2', { id, text: title }), ...kids);
}

export const trimmed = (el) => String(el.value || '').trim();
