// Start-up of the interface: load the state from the engine, mount the player bar, register
// the screens and start the router. A failed start shows the reason and a retry button.
import { loadState, get } from './js/core/state.js';
import { register as addRoute, start } from './js/core/router.js';
import { h, clear, errorBox, spinner } from './js/core/dom.js';
import { player } from './js/player/player.js';
import { mountPlayerBar } from './js/player/player-bar.js';
import { installShortcuts } from './js/core/shortcuts.js';
import { renderDiscover } from './js/podcasts/view-discover.js';
import { renderPodcast } from './js/podcasts/view-podcast.js';
import { renderLibrary } from './js/podcasts/view-library.js';
import { renderQueue } from './js/player/view-queue.js';
import { renderDownloads } from './js/podcasts/view-downloads.js';
import { renderMusic } from './js/music/view-music.js';
import { renderRadio } from './js/music/view-radio.js';
import { renderSettings, applyLive } from './js/settings/view-settings.js';
import { startLibrary } from './js/podcasts/library-start.js';
import { installSuite, guardedRegister } from './js/suite/nav.js';

// Every screen follows the staff rules (a role sees only its screens).
const register = guardedRegister(addRoute);

const main = document.getElementById('view');

async function boot() {
  clear(main).append(spinner('Starting Quarlo Pod…'));
  try {
    await loadState();
  } catch (e) {
    clear(main).append(h('h1', { text: 'Quarlo Pod' }), errorBox(e.message, boot));
    return;
  }
  applyLive(get('settings', {}));
  register('discover', renderDiscover);
  register('podcast', renderPodcast);
  register('library', renderLibrary);
  register('queue', renderQueue);
  register('downloads', renderDownloads);
  register('music', renderMusic);
  register('radio', renderRadio);
  register('settings', renderSettings);
  await installSuite(register);
  const bar = mountPlayerBar(document.getElementById('player'));
  installShortcuts(bar);
  start(main);
  player.restore();
  document.body.dataset.ready = 'true';
  performance.mark('quarlo-ready');
  // Feeds and covers are fetched once the screen is up, so they never slow the first paint.
  setTimeout(startLibrary, 800);
}

// A phone or a desktop whose system theme changes while the app is open follows it.
window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => applyLive());

boot();
