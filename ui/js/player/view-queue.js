// The queue screen: reorder by dragging or with Alt+Up/Alt+Down (or the move buttons),
// remove and clear (both can be undone for a few seconds), play now (the entry leaves the
// queue once it plays).
import * as store from '../core/state.js';
import * as queue from './queue.js';
import { h, clear, artImg, iconButton, fmtTime, button } from '../core/dom.js';
import { player } from './player.js';
import { showUndoToast } from '../core/toast.js';

function removeWithUndo(index) {
  const it = queue.items()[index];
  if (!it) return;
  queue.remove(index);
  showUndoToast(`Removed from queue: ${it.title}`, () => queue.restore([{ item: it, index }]));
}

function clearWithUndo() {
  const before = queue.items().map((item, index) => ({ item, index }));
  if (!before.length) return;
  queue.clearAll();
  showUndoToast(`Cleared ${before.length} ${before.length === 1 ? 'episode' : 'episodes'} from the queue.`,
    () => queue.restore(before));
}

export function renderQueue(root) {
  const list = h('ol', { class: 'queue-list', id: 'queue-list', 'aria-label': 'Queue' });
  const live = h('p', { class: 'sr-only', 'aria-live': 'polite' });
  let dragFrom = -1;
  let focusAfter = -1;

  const moveAndSay = async (from, to, title) => {
    focusAfter = to;
    if (await queue.move(from, to)) live.textContent = `${title} moved to position ${to + 1}.`;
  };

  const paint = () => {
    const items = queue.items();
    clear(list);
    if (!items.length) {
      list.append(h('li', { class: 'muted empty', text: 'The queue is empty. Add episodes from a podcast page.' }));
      return;
    }
    items.forEach((it, i) => {
      const li = h('li', { class: 'queue-item', draggable: 'true', tabindex: '0', dataset: { index: i, id: it.id },
        'aria-label': `${i + 1}. ${it.title}. Alt plus arrow keys move it.` },
      h('span', { class: 'grip fa fa-bars', 'aria-hidden': 'true' }),
      artImg(it.artwork, '', 'art thumb'),
      h('div', { class: 'grow' }, h('strong', { class: 'q-title', text: it.title }),
        h('span', { class: 'muted', text: [it.subtitle, it.duration ? fmtTime(it.duration) : ''].filter(Boolean).join(' · ') })),
      h('div', { class: 'q-actions' },
      iconButton('play', `Play now: ${it.title}`, () => queue.playEntry(it, (x) => player.load(x))),
      iconButton('arrow-up', `Move up: ${it.title}`, () => moveAndSay(i, i - 1, it.title), { disabled: i === 0 }),
      iconButton('arrow-down', `Move down: ${it.title}`, () => moveAndSay(i, i + 1, it.title),
        { disabled: i === items.length - 1 }),
      iconButton('trash', `Remove from queue: ${it.title}`, () => removeWithUndo(i))));
      li.addEventListener('keydown', (e) => {
        if (e.target !== li || !e.altKey) return;
        if (e.key === 'ArrowUp' && i > 0) { e.preventDefault(); moveAndSay(i, i - 1, it.title); }
        if (e.key === 'ArrowDown' && i < items.length - 1) { e.preventDefault(); moveAndSay(i, i + 1, it.title); }
      });
      li.addEventListener('dragstart', (e) => {
        dragFrom = i;
        li.classList.add('dragging');
        e.dataTransfer.effectAllowed = 'move';
        e.dataTransfer.setData('text/plain', String(i));
      });
      li.addEventListener('dragend', () => li.classList.remove('dragging'));
      li.addEventListener('dragover', (e) => { e.preventDefault(); li.classList.add('drop-target'); });
      li.addEventListener('dragleave', () => li.classList.remove('drop-target'));
      li.addEventListener('drop', (e) => {
        e.preventDefault();
        li.classList.remove('drop-target');
        const from = dragFrom >= 0 ? dragFrom : Number(e.dataTransfer.getData('text/plain'));
        dragFrom = -1;
        if (from !== i) moveAndSay(from, i, items[from].title);
      });
      list.append(li);
    });
    if (focusAfter >= 0 && list.children[focusAfter]) list.children[focusAfter].focus();
    focusAfter = -1;
  };

  root.append(h('header', { class: 'view-head' }, h('h1', { text: 'Queue' }),
    button('Clear queue', clearWithUndo, { iconName: 'trash', id: 'clear-queue' })),
  h('p', { class: 'muted', text: 'Drag to reorder, or focus an entry and press Alt + Arrow keys.' }), list, live);
  paint();
  return store.onChange((s) => { if (s === 'queue' || s === '*') paint(); });
}
