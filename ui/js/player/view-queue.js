// The queue screen: reorder by dragging or with Alt+Up/Alt+Down (or the move buttons),
// remove and clear (both can be undone for a few seconds), play now (the entry leaves the
// queue once it plays). Above the list: what plays now (here or on another device) and the
// queue's total time; an empty queue shows neither the drag hint nor "Clear queue".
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

// The time left to hear: an entry partly heard counts what is left of it.
function totalSeconds(items) {
  const progress = store.get('progress', {});
  let total = 0;
  for (const it of items) {
    const p = progress[it.id];
    const dur = Number(it.duration) || (p && Number(p.dur)) || 0;
    total += Math.max(0, dur - (p && !p.done ? Number(p.pos) || 0 : 0));
  }
  return total;
}

function spoken(secs) {
  const minutes = Math.round(secs / 60);
  if (minutes < 1) return 'under a minute';
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return hours ? `${hours} h${rest ? ` ${rest} min` : ''}` : `${minutes} min`;
}

function nowPlaying() {
  const it = player.item;
  if (!it) return null;
  const where = player.remote ? ` on ${player.remote.name}` : '';
  const verb = player.playing ? 'Playing' : 'Paused';
  return h('div', { class: 'queue-now panel', id: 'queue-now' }, artImg(it.artwork, '', 'art thumb'),
    h('div', { class: 'grow' }, h('span', { class: 'muted small', text: `${verb}${where}` }),
      h('strong', { class: 'q-title', text: it.title }),
      h('span', { class: 'muted small', text: it.subtitle || '' })));
}

export function renderQueue(root) {
  const list = h('ol', { class: 'queue-list', id: 'queue-list', 'aria-label': 'Queue' });
  const now = h('div', { class: 'queue-now-slot' });
  const summary = h('p', { class: 'muted queue-total', id: 'queue-total' });
  const hint = h('p', { class: 'muted queue-hint', id: 'queue-hint', text: 'Drag to reorder, or focus an entry and press Alt + Arrow keys.' });
  const clearButton = button('Clear queue', clearWithUndo, { iconName: 'trash', id: 'clear-queue' });
  const live = h('p', { class: 'sr-only', 'aria-live': 'polite' });
  let dragFrom = -1;
  let focusAfter = -1;

  const moveAndSay = async (from, to, title) => {
    focusAfter = to;
    if (await queue.move(from, to)) live.textContent = `${title} moved to position ${to + 1}.`;
  };

  const paintNow = () => clear(now).append(nowPlaying() || '');
  const paintSummary = () => {
    const items = queue.items();
    const total = totalSeconds(items);
    summary.textContent = items.length
      ? `${items.length} ${items.length === 1 ? 'episode' : 'episodes'}${total ? `, ${spoken(total)} in all` : ''}` : '';
    summary.hidden = !items.length;
  };
  const paint = () => {
    const items = queue.items();
    clear(list);
    paintNow();
    paintSummary();
    hint.hidden = !items.length;
    clearButton.hidden = !items.length;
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

  root.append(h('header', { class: 'view-head' }, h('h1', { text: 'Queue' }), clearButton),
    now, summary, hint, list, live);
  paint();
  const stopWatching = store.onChange((s) => {
    if (s === 'queue' || s === '*') paint();
    else if (s === 'progress') paintSummary();
  });
  const events = ['item', 'state'];
  for (const type of events) player.addEventListener(type, paintNow);
  return () => {
    stopWatching();
    for (const type of events) player.removeEventListener(type, paintNow);
  };
}
