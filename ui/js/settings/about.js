// Settings' About section: the app's version, the address this device reaches the engine at
// (and the one phones on the network use), and, on the PC, where the app keeps its data and
// downloads. Another device is told only that these stay on the PC.
import { getJson } from '../core/api.js';
import { h, clear, icon } from '../core/dom.js';

function row(label, value, id) {
  return [h('dt', { text: label }), h('dd', { id, class: 'about-value', text: value })];
}

export function renderAbout() {
  const list = h('dl', { class: 'about-list', id: 'about-list' });
  const el = h('section', { class: 'panel', id: 'about', 'aria-labelledby': 'about-h' },
    h('h2', { id: 'about-h' }, icon('info-circle'), ' About'), list);
  let alive = true;

  const paint = (info, folders) => {
    const here = `${location.origin}/`;
    const phones = info && typeof info.lanPhoneURL === 'string' && !/^http:\/\/:/.test(info.lanPhoneURL)
      ? info.lanPhoneURL : '';
    const version = info && info.version ? String(info.version) : 'Unknown (the engine did not say)';
    clear(list).append(
      ...row('Version', version, 'about-version'),
      ...row('Engine address', here, 'about-address'),
      ...(phones && phones !== here ? row('Address for phones', phones, 'about-phones') : []),
      ...(folders && folders.ok
        ? [...row('Data folder', folders.dataFolder, 'about-data'),
          ...row('Downloads folder', folders.downloadsFolder, 'about-downloads')]
        : row('Data and downloads', folders && folders.pcOnly ? 'Kept on the PC that runs the engine.'
          : 'Not known right now.', 'about-data')));
  };

  paint(null, null);
  Promise.all([
    getJson('/api/quarlo/info').catch(() => null),
    getJson('/api/media/folders').catch((e) => (e && e.status === 403 ? { pcOnly: true } : null)),
  ]).then(([info, folders]) => { if (alive) paint(info, folders); });
  return { el, dispose() { alive = false; } };
}
