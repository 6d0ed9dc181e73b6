// Pull to refresh on touch screens: pulling down from the top of the page by more than a
// thumb's length starts `refresh`. A hint follows the finger. Mouse and keyboard users have
// the Refresh button.
import { h, icon } from './dom.js';

const PULL_PX = 80;

export function installPullToRefresh(container, refresh) {
  const hint = h('div', { class: 'pull-hint', 'aria-hidden': 'true' }, icon('refresh'), h('span', { text: 'Pull to refresh' }));
  container.prepend(hint);
  let startY = -1;
  let pulled = 0;
  const onStart = (e) => {
    startY = window.scrollY <= 0 && e.touches.length === 1 ? e.touches[0].clientY : -1;
    pulled = 0;
  };
  const onMove = (e) => {
    if (startY < 0) return;
    pulled = Math.max(0, e.touches[0].clientY - startY);
    hint.style.height = `${Math.min(pulled, PULL_PX * 1.5) / 2}px`;
    hint.classList.toggle('ready', pulled > PULL_PX);
    hint.lastChild.textContent = pulled > PULL_PX ? 'Release to refresh' : 'Pull to refresh';
  };
  const onEnd = () => {
    if (startY >= 0 && pulled > PULL_PX) refresh();
    startY = -1;
    pulled = 0;
    hint.style.height = '0px';
    hint.classList.remove('ready');
  };
  window.addEventListener('touchstart', onStart, { passive: true });
  window.addEventListener('touchmove', onMove, { passive: true });
  window.addEventListener('touchend', onEnd);
  return () => {
    window.removeEventListener('touchstart', onStart);
    window.removeEventListener('touchmove', onMove);
    window.removeEventListener('touchend', onEnd);
    hint.remove();
  };
}
