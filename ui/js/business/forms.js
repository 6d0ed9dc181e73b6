// Form pieces the Business screens add to the suite's widgets: fields that number their own
// ids, secret fields that never show a stored secret, a status line read out to screen
// readers, a button that stays busy while its work runs, and a titled panel.
import { h, icon } from '../core/dom.js';
import { field as suiteField, checkField, select } from '../suite/widgets.js';

export { select };

let seq = 0;
const nextId = (stem) => `biz-${stem}-${(seq += 1)}`;

// A labelled control; `hint` is tied to the control for screen readers.
export function field(label, control, hint = '') {
  return suiteField(control.id || nextId('f'), label, control, hint);
}

export function input(value = '', attrs = {}) {
  return h('input', { type: 'text', value: value ?? '', autocomplete: 'off', ...attrs });
}

export function textarea(value = '', attrs = {}) {
  const el = h('textarea', { rows: 4, ...attrs });
  el.value = value ?? '';
  return el;
}

export function checkbox(label, checked) {
  const { el, input: box } = checkField(nextId('c'), label, checked);
  return { box, el };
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
