// Hash router: "#/view/param" picks a view module's render function. Each render gets the
// view container and the decoded parameter, and may return a clean-up function.

const routes = new Map();
let cleanup = null;
let container = null;
// The screen the listener came from (a podcast page is reached from Discover, Library,
// Downloads…): its menu entry stays marked and the page's back link returns there.
const TITLES = { discover: 'Discover', library: 'Library', queue: 'Queue', downloads: 'Downloads',
  music: 'Music', radio: 'Radio', settings: 'Settings', business: 'Business' };
let from = { name: 'discover', hash: '#/discover' };

export function register(name, render) {
  routes.set(name, render);
}

export function go(name, param) {
  const hash = `#/${name}${param !== undefined ? `/${encodeURIComponent(param)}` : ''}`;
  if (location.hash === hash) render();
  else location.hash = hash;
}

export function current() {
  const m = /^#\/([a-z-]+)(?:\/(.*))?$/.exec(location.hash);
  return { name: m ? m[1] : 'discover', param: m && m[2] !== undefined ? decodeURIComponent(m[2]) : undefined };
}

// Where a page's back link goes: { href, label } of the main screen the listener came from.
export function backTarget() {
  return { href: from.hash, label: TITLES[from.name] || 'Discover' };
}

function render(event) {
  const { name, param } = current();
  const view = routes.get(name) || routes.get('discover');
  if (TITLES[name]) from = { name, hash: location.hash || '#/discover' };
  const section = from.name;
  if (cleanup) {
    try { cleanup(); } catch { /* a view's clean-up must not block the next view */ }
    cleanup = null;
  }
  container.replaceChildren();
  container.scrollTop = 0;
  window.scrollTo(0, 0);
  document.querySelectorAll('[data-nav]').forEach((a) => {
    const active = a.dataset.nav === section;
    if (active) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  });
  const result = view(container, param);
  if (typeof result === 'function') cleanup = result;
  const heading = container.querySelector('h1');
  if (heading) {
    document.title = `${heading.textContent} · Quarlo Pod`;
  }
  // Screen readers and keyboard users land on the new screen, not on the old link.
  if (event && event.type === 'hashchange') container.focus({ preventScroll: true });
}

export function start(el) {
  container = el;
  window.addEventListener('hashchange', render);
  render();
}

export function refresh() {
  render();
}
