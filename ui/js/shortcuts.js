// Keyboard shortcuts for the player and navigation; they never fire while typing in a field.
import { player } from './player.js';
import { go } from './router.js';

export const SHORTCUTS = [
  ['Space or K', 'Play or pause'],
  ['J or ←', 'Skip back'],
  ['L or →', 'Skip forward'],
  ['[ and ]', 'Slower or faster'],
  ['B', 'Bookmark this moment'],
  ['/', 'Search'],
  ['G then D, L, Q, O, M, R, S', 'Go to a screen'],
];

const SCREENS = { d: 'discover', l: 'library', q: 'queue', o: 'downloads', m: 'music', r: 'radio', s: 'settings' };

export function installShortcuts({ bookmark }) {
  let gPressed = 0;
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
      case '[': player.setSpeed((player.el.playbackRate || 1) - 0.25); break;
      case ']': player.setSpeed((player.el.playbackRate || 1) + 0.25); break;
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
