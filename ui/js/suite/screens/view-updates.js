// The Updates screen: this version, the update state in words, "Check now" and, once a
// verified update is waiting, "Restart to update". The state comes with the suite
// information and is followed while a check or a download runs.
import { h, icon, button, spinner } from '../../core/dom.js';
import { suite } from '../client.js';
import { screenHead, failureBox, busy } from '../widgets.js';
import { refreshAlerts, onInfo, updateWords } from '../alerts.js';

const FOLLOW_MS = 1500;
const FOLLOW_LIMIT = 80; // about two minutes, as long as a download may take
const RECONNECT_MS = 2000;
const RECONNECT_TRIES = 60;

// After a restart: once the engine answers again, the page loads the new interface.
function reconnect(triesLeft = RECONNECT_TRIES) {
  setTimeout(async () => {
    try {
      const res = await fetch('/api/quarlo/info', { cache: 'no-store' });
      if (res.ok) {
        location.reload();
        return;
      }
    } catch {
      // Not back yet.
    }
    if (triesLeft > 1) reconnect(triesLeft - 1);
  }, RECONNECT_MS);
}

export function renderUpdates(root) {
  let disposed = false;
  let follow = 0;
  const body = h('div', {}, spinner('Reading the version…'));
  root.append(...screenHead('arrow-circle-up', 'Updates'), body);

  const paint = (info) => {
    const u = info.update || {};
    const check = button('Check now', async () => {
      try {
        const reply = await busy(check, () => suite.checkForUpdate());
        note.textContent = reply.message || '';
        startFollowing();
      } catch (e) {
        note.replaceChildren(failureBox(e));
      }
    }, { iconName: 'refresh', id: 'upd-check' });
    const restart = button('Restart to update', async () => {
      try {
        await busy(restart, () => suite.restartToUpdate());
        body.replaceChildren(h('p', { class: 'outcome ok', role: 'status', text: 'Quarlo Pod is restarting with the new version. This page reconnects in a moment.' }));
        reconnect();
      } catch (e) {
        note.replaceChildren(failureBox(e));
      }
    }, { iconName: 'repeat', kind: 'primary', id: 'upd-restart' });
    restart.hidden = !u.readyToRestart;
    const note = h('div', { class: 'muted small', 'aria-live': 'polite' });
    body.replaceChildren(h('section', { class: 'panel', 'aria-labelledby': 'upd-h' },
      h('h2', { id: 'upd-h', text: `Version ${info.version || ''}` }),
      h('p', { class: 'muted small', text: info.appName || 'Quarlo Pod' }),
      h('p', { class: `update-state state-${u.readyToRestart ? 'ready' : u.status || 'up_to_date'}`, id: 'upd-state', role: 'status' },
        icon(u.readyToRestart ? 'arrow-circle-up' : u.status === 'offline' ? 'exclamation-triangle' : 'check'),
        h('span', { text: ` ${updateWords(u)}` })),
      u.releaseNotes && u.latestVersion !== u.currentVersion
        ? h('div', {}, h('h3', { text: `What is new in ${u.latestVersion}` }), h('p', { class: 'release-notes', text: u.releaseNotes })) : null,
      h('div', { class: 'row wrap' }, check, restart), note));
  };

  const load = async () => {
    const info = await refreshAlerts();
    if (disposed) return null;
    if (info) paint(info);
    else body.replaceChildren(failureBox(new Error('The version could not be read. Make sure Quarlo Pod is still running.'), load));
    return info;
  };

  // Reads the state again while a check or a download is under way.
  const startFollowing = () => {
    follow = FOLLOW_LIMIT;
    const step = async () => {
      if (disposed || follow <= 0) return;
      follow -= 1;
      const info = await load();
      const s = info && info.update && info.update.status;
      if (s === 'checking' || s === 'downloading' || follow > FOLLOW_LIMIT - 3) setTimeout(step, FOLLOW_MS);
    };
    setTimeout(step, FOLLOW_MS);
  };

  const stop = onInfo((info) => { if (!disposed) paint(info); });
  load();
  return () => { disposed = true; stop(); };
}
