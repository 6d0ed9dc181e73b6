// The undo toast: after a destructive action (unsubscribe, clear the queue, delete a download)
// the listener gets a few seconds to take it back. One undo toast shows at a time; a newer one
// settles the older (its action stands). The countdown pauses while the pointer or the keyboard
// focus is on the toast, so nobody loses the chance by reading slowly.
import { h, icon } from './dom.js';

const SHOW_MS = 7000;
let active = null; // { el, settle(undone) }

function region() {
  let el = document.getElementById('undo-toast');
  if (!el) {
    el = h('div', { id: 'undo-toast', class: 'toast undo-toast', role: 'status', 'aria-live': 'polite' });
    document.body.append(el);
  }
  return el;
}

// Shows `text` with an Undo button. `undo` runs when the listener presses it (its failure is
// reported by the caller's own code). Resolves true when undone, false once the time ran out,
// the toast was dismissed or another undo toast replaced it: from then on the action stands,
// so an action that cannot be taken back (deleting a file) is done only then.
export function showUndoToast(text, undo, { timeoutMs = SHOW_MS } = {}) {
  if (active) active.settle(false);
  const area = region();
  return new Promise((resolve) => {
    let left = timeoutMs;
    let startedAt = Date.now();
    let timer = 0;
    let done = false;
    const pause = () => {
      clearTimeout(timer);
      left -= Date.now() - startedAt;
    };
    const run = () => {
      startedAt = Date.now();
      clearTimeout(timer);
      timer = setTimeout(() => settle(false), Math.max(1000, left));
    };
    const undoBtn = h('button', { type: 'button', class: 'btn small undo-btn' }, icon('undo'), h('span', { text: 'Undo' }));
    const closeBtn = h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Dismiss', title: 'Dismiss' }, icon('times'));
    const me = {
      el: area,
      settle(undone) {
        if (done) return;
        done = true;
        clearTimeout(timer);
        area.removeEventListener('pointerenter', pause);
        area.removeEventListener('pointerleave', run);
        area.removeEventListener('focusin', pause);
        area.removeEventListener('focusout', run);
        if (active === me) {
          active = null;
          area.classList.remove('show');
          area.replaceChildren();
        }
        if (undone) {
          try {
            const r = undo && undo();
            if (r && typeof r.catch === 'function') r.catch(() => {});
          } catch {
            // The caller reports its own failures.
          }
        }
        resolve(undone);
      },
    };
    undoBtn.addEventListener('click', () => me.settle(true));
    closeBtn.addEventListener('click', () => me.settle(false));
    area.replaceChildren(h('span', { class: 'toast-text', text }), undoBtn, closeBtn);
    area.classList.add('show');
    area.addEventListener('pointerenter', pause);
    area.addEventListener('pointerleave', run);
    area.addEventListener('focusin', pause);
    area.addEventListener('focusout', run);
    active = me;
    run();
  });
}

// Settles a showing undo toast at once (the action stands); for tests and page changes that
// must not leave an action waiting.
export function settleUndoToast() {
  if (active) active.settle(false);
}
