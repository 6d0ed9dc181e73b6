// Keyboard shortcuts for the player and navigation; they never fire while typing in a field.
// "?" lists them.
import { player } from '../player/player.js';
import { go } from './router.js';
import { h } from './dom.js';

export const SHORTCUTS = [
  ['Space or K', 'Play or pause'],
  ['J or ←', 'Skip back'],
  ['L or →', 'Skip forward'],
  ['[ and ]', 'Slower or faster'],
  ['B', 'Bookmark this moment'],
  ['/', 'Search'],
  ['G then D, L, Q, O, M, R, S', 'Go to a screen'],
  ['?', 'Show these shortcuts'],
];

let helpDialog = null;

export function showShortcuts() {
  if (!helpDialog) {
    helpDialog = h('dialog', { id: 'shortcuts-dialog', 'aria-labelledby': 'shortcuts-title', class: 'shortcuts-dialog' },
      h('h2', { id: 'shortcuts-title', text: 'Keyboard shortcuts' }),
      h('dl', { class: 'shortcut-list' }, SHORTCUTS.flatMap(([keys, what]) => [
        h('dt', {}, h('kbd', { text: keys })), h('dd', { text: what })])),
      h('form', { method: 'dialog', class: 'row end' },
        h('button', { type: 'submit', class: 'btn primary', id: 'shortcuts-close' }, 'Close')));
    document.body.append(helpDialog);
  }
  if (!helpDialog.open) helpDialog.showModal();
}

const SCREENS = { d: 'discover', l: 'library', q: 'queue', o: 'downloads', m: 'music', r: 'radio', s: 'settings' };

export function installShortcuts({ bookmark }) {
  let gPressed = 0;
  document.getElementById('shortcuts-btn')?.addEventListener('click', showShortcuts);
  document.addEventListener('keydown', (e) => {
    const t = e.target;
    if (e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented) return;
    if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
    if (document.querySelector('dialog[open]')) return;
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
    if (Date.now() - gPressed < 1200 && SCREENS[key]) {
      gPressed = 0;
      e.preventDefault();
      go(SCREENS[key]);
      return;
    }
    // Buttons and links keep their own Space and Enter.
    const onControl = t && /^(BUTTON|A|SUMMARY)$/.test(t.tagName);
    switch (key) {
      case ' ':
        if (onControl) return;
        e.preventDefault();
        player.toggle();
        break;
      case 'k': player.toggle(); break;
      case 'j': case 'ArrowLeft': if (!onControl || key === 'j') player.skip(-1); break;
      case 'l': case 'ArrowRight': if (!onControl || key === 'l') player.skip(1); break;
      case '[': player.setSpeed(player.speed - 0.25); break;
      case ']': player.setSpeed(player.speed + 0.25); break;
      case '?': e.preventDefault(); showShortcuts(); break;
      case 'b': e.preventDefault(); bookmark(); break;
      case 'g': gPressed = Date.now(); break;
      case '/': {
        e.preventDefault();
        go('discover');
        setTimeout(() => document.getElementById('discover-search')?.focus(), 0);
        break;
      }
      default:
    }
  });
}
