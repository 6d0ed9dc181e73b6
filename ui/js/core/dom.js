// Small DOM helpers shared by every view: element builder, icons, formatting and the
// message area where failures are told to the listener in plain words. A failure that goes
// away by itself (the engine not answering) leaves the message area once it is resolved.

export function h(tag, attrs = {}, ...kids) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (v === true) el.setAttribute(k, '');
    else el.setAttribute(k, String(v));
  }
  append(el, kids);
  return el;
}

function append(el, kids) {
  for (const k of kids.flat(Infinity)) {
    if (k === undefined || k === null || k === false) continue;
    el.appendChild(k instanceof Node ? k : document.createTextNode(String(k)));
  }
}

export function icon(name) {
  return h('span', { class: `fa fa-${name}`, 'aria-hidden': 'true' });
}

// An icon button; the label is what screen readers and tooltips say.
export function iconButton(name, label, onclick, attrs = {}) {
  return h('button', { type: 'button', class: 'icon-btn', 'aria-label': label, title: label, onclick,
    ...attrs }, icon(name));
}

export function button(label, onclick, { iconName, kind = '', ...attrs } = {}) {
  return h('button', { type: 'button', class: `btn ${kind}`.trim(), onclick, ...attrs },
    iconName ? icon(iconName) : null, h('span', { text: label }));
}

export function clear(el) {
  while (el.firstChild) el.removeChild(el.firstChild);
  return el;
}

export function fmtTime(secs) {
  const s = Math.max(0, Math.floor(Number(secs) || 0));
  const hh = Math.floor(s / 3600);
  const mm = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return hh ? `${hh}:${String(mm).padStart(2, '0')}:${ss}` : `${mm}:${ss}`;
}

export function fmtBytes(n) {
  const b = Number(n) || 0;
  if (b < 1024) return `${b} B`;
  const units = ['KB', 'MB', 'GB'];
  let v = b / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

export function fmtDate(unixSecs) {
  if (!unixSecs) return '';
  return new Date(unixSecs * 1000).toLocaleDateString(undefined,
    { year: 'numeric', month: 'short', day: 'numeric' });
}

let toastTimer = 0;

// Tell the listener something: failures stay until dismissed, replaced or (those with a
// `cause`, such as "unreachable") resolved; notices fade.
export function notify(message, kind = 'info', cause = '') {
  const area = document.getElementById('toast');
  if (!area) return;
  clear(area);
  area.className = `toast show ${kind}`;
  if (cause) area.dataset.cause = cause;
  else delete area.dataset.cause;
  area.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  area.append(h('span', { class: 'toast-text', text: message }),
    iconButton('times', 'Dismiss message', () => area.classList.remove('show')));
  clearTimeout(toastTimer);
  if (kind !== 'error') toastTimer = setTimeout(() => area.classList.remove('show'), 4000);
}

export function notifyError(err) {
  notify(err && err.message ? err.message : String(err || 'Something went wrong.'), 'error',
    err && err.unreachable ? 'unreachable' : '');
}

// The engine answers again: its "not answering" message (however it was shown) gives way to
// one that says so.
window.addEventListener('quarlo-engine-up', (e) => {
  const area = document.getElementById('toast');
  if (!area || !area.classList.contains('show')) return;
  const text = area.querySelector('.toast-text')?.textContent || '';
  if (area.dataset.cause === 'unreachable' || (e.detail && text === e.detail.resolves)) {
    notify('Reconnected to the Quarlo Pod engine.', 'info');
  }
});

// An inline failure box for a view, with an optional retry.
export function errorBox(message, retry) {
  return h('div', { class: 'error-box', role: 'alert' }, icon('exclamation-triangle'),
    h('p', { class: 'error-text', text: message }),
    retry ? button('Try again', retry, { iconName: 'refresh' }) : null);
}

export function spinner(label) {
  return h('div', { class: 'loading', role: 'status' }, h('span', { class: 'spin' }),
    h('span', { text: label }));
}

export function debounce(fn, ms) {
  let t = 0;
  return (...args) => {
    clearTimeout(t);
    t = setTimeout(() => fn(...args), ms);
  };
}

// Artwork goes through the engine's icon cache; a missing picture becomes a coloured tile.
export function artImg(url, alt = '', cls = 'art') {
  const tile = () => h('span', { class: `${cls} art-missing`, role: alt ? 'img' : null,
    'aria-label': alt || null }, icon('podcast'));
  if (!url) return tile();
  const img = h('img', { class: cls, alt, loading: 'lazy', decoding: 'async',
    // A music folder's cover comes from the engine itself; anything else through the icon cache.
    src: url.startsWith('/api/media/local/') ? url : `/api/media/icon?url=${encodeURIComponent(url)}` });
  img.addEventListener('error', () => img.replaceWith(tile()), { once: true });
  return img;
}
