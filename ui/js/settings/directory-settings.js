// Settings: the listener's own Podcast Index key and secret. They go to the engine, which keeps
// them on this computer only and shows back just a masked key; without them Discover searches
// the public iTunes directory.
import { h, clear, button, errorBox, notify, notifyError } from '../core/dom.js';
import { directoryKey, saveDirectoryKey, removeDirectoryKey } from '../podcasts/directory.js';

export function renderDirectoryPanel() {
  const key = h('input', { type: 'text', id: 'dir-key', autocomplete: 'off', spellcheck: 'false' });
  const secret = h('input', { type: 'password', id: 'dir-secret', autocomplete: 'new-password' });
  const state = h('p', { id: 'dir-key-state', class: 'muted small', 'aria-live': 'polite' });
  const remove = button('Remove key', async () => {
    try {
      show(await removeDirectoryKey());
      notify('Podcast Index key removed. Discover searches the iTunes directory.');
    } catch (e) {
      notifyError(e);
    }
  }, { kind: 'small', id: 'dir-key-remove', hidden: true });

  function show(s) {
    remove.hidden = !s.key;
    state.textContent = s.configured ? `Discover searches the Podcast Index with your key ${s.key}.`
      : s.key ? `Your key ${s.key} needs its secret again: the Podcast Index address changed.`
        : 'Discover searches the public iTunes directory.';
  }

  const form = h('form', { class: 'inline-form', id: 'dir-key-form' },
    h('div', { class: 'field' }, h('label', { for: 'dir-key', text: 'Podcast Index API key' }), key),
    h('div', { class: 'field' }, h('label', { for: 'dir-secret', text: 'API secret' }), secret),
    h('div', { class: 'row wrap' }, h('button', { type: 'submit', class: 'btn primary small' }, h('span', { text: 'Save key' })),
      remove));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      show(await saveDirectoryKey(key.value.trim(), secret.value.trim()));
      key.value = '';
      secret.value = '';
      notify('Podcast Index key saved on this computer.');
    } catch (e) {
      notifyError(e);
    }
  });

  const panel = h('section', { class: 'panel', 'aria-labelledby': 'dir-h', id: 'directory-panel' },
    h('h2', { id: 'dir-h', text: 'Podcast directory' }), state,
    h('p', { class: 'muted small', text: 'To search the Podcast Index instead, enter the key and secret it gave you. '
      + 'They stay on this computer; other devices see only that a key is set.' }), form);
  directoryKey().then(show).catch((e) => clear(state).append(errorBox(e.message)));
  return panel;
}
