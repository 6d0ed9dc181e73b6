// The actions of a list row behind one menu button, for narrow screens: the style sheet
// shows the buttons in the row on a desktop (and hides the menu button) and, on a phone,
// only the menu button, whose list opens over the row. The keyboard works as for any menu:
// Enter, Space or Down opens it on its first button (Up on its last), the arrows, Home and
// End move between its buttons, Escape closes it and focus goes back to the menu button; a
// press outside, Tab away or choosing an action closes it too.
import { h, icon } from '../core/dom.js';

let made = 0;

// `items` are the row's buttons (null ones are left out); returns { toggle, list }.
export function actionMenu(label, items) {
  const id = `row-menu-${++made}`;
  const toggle = h('button', { type: 'button', class: 'icon-btn row-menu-btn', 'aria-haspopup': 'true',
    'aria-expanded': 'false', 'aria-controls': id, 'aria-label': label, title: label }, icon('ellipsis-v'));
  const list = h('div', { class: 'row-menu', id, role: 'group', 'aria-label': label }, items);

  // The buttons that can take focus now (a details summary counts; disabled ones do not).
  const choices = () => [...list.querySelectorAll('button, summary')]
    .filter((el) => !el.disabled && el.getClientRects().length > 0);
  const isOpen = () => toggle.getAttribute('aria-expanded') === 'true';

  // Below the button when it fits above what stays at the bottom of a phone's screen (the
  // player and the navigation bar), else above it when there is more room there.
  const placeOpenList = () => {
    const height = list.getBoundingClientRect().height;
    if (!height) return;
    const edge = (el) => (el ? el.getBoundingClientRect() : null);
    const floor = Math.min(window.innerHeight, ...[edge(document.getElementById('player')),
      edge(document.querySelector('nav.nav'))].filter((r) => r && r.height && r.top > window.innerHeight / 2)
      .map((r) => r.top));
    const top = edge(document.querySelector('.topbar'));
    const button = toggle.getBoundingClientRect();
    const below = floor - button.bottom;
    const above = button.top - (top ? top.bottom : 0);
    if (height > below && above > below) list.classList.add('up');
  };

  const onOutside = (e) => {
    if (!list.contains(e.target) && !toggle.contains(e.target)) close(false);
  };
  function open(focusAt = 0) {
    if (!isOpen()) {
      toggle.setAttribute('aria-expanded', 'true');
      list.classList.remove('up');
      list.classList.add('open');
      // The "more" details of a row show their buttons at once inside the menu.
      list.querySelectorAll('details.ep-menu').forEach((d) => { d.open = true; });
      placeOpenList();
      document.addEventListener('pointerdown', onOutside, true);
    }
    const all = choices();
    if (all.length) all[(focusAt + all.length) % all.length].focus();
  }
  function close(refocus = true) {
    if (!isOpen()) return;
    toggle.setAttribute('aria-expanded', 'false');
    list.classList.remove('open');
    list.querySelectorAll('details.ep-menu').forEach((d) => { d.open = false; });
    document.removeEventListener('pointerdown', onOutside, true);
    if (refocus) toggle.focus();
  }

  toggle.addEventListener('click', () => (isOpen() ? close() : open()));
  toggle.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      open(e.key === 'ArrowUp' ? -1 : 0);
    } else if (e.key === 'Escape' && isOpen()) {
      e.preventDefault();
      close();
    }
  });
  list.addEventListener('keydown', (e) => {
    if (!isOpen()) return;
    const all = choices();
    const at = all.indexOf(document.activeElement);
    const moves = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: all.length - 1 };
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if (e.key in moves && all.length) {
      e.preventDefault();
      all[(moves[e.key] + all.length) % all.length].focus();
    } else if (e.key === 'Tab') {
      close(false);
    }
  });
  // Choosing an action closes the menu (opening the "more" details inside it does not).
  list.addEventListener('click', (e) => {
    const chosen = e.target.closest('button');
    if (chosen && isOpen() && list.contains(chosen)) close();
  });
  return { toggle, list, close };
}
