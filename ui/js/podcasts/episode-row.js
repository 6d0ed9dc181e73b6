// One episode in a list (a podcast's page or the "New" inbox): artwork, title, date, length,
// played or resume state, offline state with progress and cancel, the now-playing marker,
// play (pause while it plays), queue, save offline, mark played or unplayed (with undo), and
// the show notes on demand. On a phone the actions other than play sit behind one menu.
import * as store from '../core/state.js';
import { h, clear, artImg, fmtDate, fmtTime, icon, iconButton } from '../core/dom.js';
import { sanitizeHtml } from '../core/sanitize.js';
import { enhanceNotes } from '../player/show-notes.js';
import { player } from '../player/player.js';
import * as queue from '../player/queue.js';
import * as downloads from './downloads.js';
import { isPlayed, markPlayedWithUndo, progressOf } from './episodes.js';
import { actionMenu } from './row-menu.js';

export function episodeItem(ep, podcast) {
  return { id: ep.id, title: ep.title, subtitle: podcast.name || podcast.title || '',
    audioUrl: ep.audioUrl, audioType: ep.audioType, artwork: ep.image || podcast.artwork || '',
    feedUrl: podcast.feedUrl, duration: ep.duration, published: ep.published, sizeBytes: ep.sizeBytes,
    kind: 'episode', chapters: ep.chapters, chaptersUrl: ep.chaptersUrl, transcripts: ep.transcripts };
}

// The words an icon button shows in the phone's menu (its accessible name stays its label).
function labelled(btn, text) {
  btn.append(h('span', { class: 'menu-label', text }));
  return btn;
}

function progressText(id, duration) {
  const p = progressOf(id);
  if (!p) return '';
  if (p.done) return 'Played';
  if (p.pos > 1) return `Resume at ${fmtTime(p.pos)}${duration ? ` of ${fmtTime(duration)}` : ''}`;
  return '';
}

// `extra.olderPlayed` marks this and older episodes played (offered on a podcast's page);
// `extra.showPodcast` names the podcast (in the inbox).
export function episodeRow(ep, podcast, extra = {}) {
  const item = episodeItem(ep, podcast);
  const offline = () => downloads.savedEntry(ep.id);
  const meta = h('p', { class: 'ep-meta' });
  const saveBtn = h('button', { type: 'button', class: 'btn small save-ep' });
  const playedBtn = h('button', { type: 'button', class: 'icon-btn mark-played' });
  const nowBadge = h('span', { class: 'now-badge', hidden: true }, icon('volume-up'), h('span', { text: 'Now playing' }));
  const playBtn = h('button', { type: 'button', class: 'btn primary small play-ep', disabled: !ep.audioUrl });
  // Only this device's own playback turns the row's Play into Pause: while another device
  // plays, the row's Play moves playback here (the player bar is the remote).
  const isCurrent = () => !!player.item && player.item.id === ep.id && !player.remote;
  playBtn.addEventListener('click', () => {
    if (!isCurrent()) player.load(item);
    else if (player.playing) player.pause();
    else player.play();
  });
  const paintPlay = () => {
    const pausing = isCurrent() && player.playing;
    if (playBtn.dataset.state === (pausing ? 'pause' : 'play')) return;
    playBtn.dataset.state = pausing ? 'pause' : 'play';
    clear(playBtn).append(icon(pausing ? 'pause' : 'play'), h('span', { text: pausing ? 'Pause' : 'Play' }));
    playBtn.setAttribute('aria-label', `${pausing ? 'Pause' : 'Play'} ${ep.title}`);
  };

  const paintState = () => {
    const played = isPlayed(ep.id);
    const parts = [extra.showPodcast ? podcast.name : '', fmtDate(ep.published), ep.duration ? fmtTime(ep.duration) : '',
      offline() ? 'Saved offline' : downloads.statusText(ep.id), progressText(ep.id, ep.duration)].filter(Boolean);
    meta.textContent = parts.join(' · ');
    li.classList.toggle('played', played);
    const playing = !!player.item && player.item.id === ep.id;
    li.classList.toggle('now-playing', playing);
    nowBadge.hidden = !playing;
    paintPlay();
    clear(saveBtn);
    saveBtn.onclick = () => downloads.saveOffline(item);
    if (downloads.isSaving(ep.id)) {
      saveBtn.disabled = false;
      saveBtn.onclick = () => downloads.cancel(ep.id);
      saveBtn.append(h('span', { class: 'spin small' }), h('span', { text: 'Cancel' }));
      saveBtn.setAttribute('aria-label', `Cancel saving: ${ep.title}`);
    } else if (offline()) {
      saveBtn.disabled = true;
      saveBtn.append(icon('check'), h('span', { text: 'Offline' }));
      saveBtn.setAttribute('aria-label', `Saved offline: ${ep.title}`);
    } else {
      saveBtn.disabled = !ep.audioUrl;
      saveBtn.append(icon('download'), h('span', { text: 'Save offline' }));
      saveBtn.setAttribute('aria-label', `Save offline: ${ep.title}`);
    }
    clear(playedBtn).append(icon(played ? 'undo' : 'check-circle'),
      h('span', { class: 'menu-label', text: played ? 'Mark unplayed' : 'Mark played' }));
    const label = played ? `Mark unplayed: ${ep.title}` : `Mark played: ${ep.title}`;
    playedBtn.setAttribute('aria-label', label);
    playedBtn.title = label;
    playedBtn.setAttribute('aria-pressed', String(played));
  };
  playedBtn.addEventListener('click', () => markPlayedWithUndo([ep], !isPlayed(ep.id)));

  let notesLoaded = false;
  const notes = h('div', { class: 'notes' });
  const details = h('details', { class: 'ep-notes' }, h('summary', { text: 'Show notes' }), notes);
  details.addEventListener('toggle', () => {
    if (!details.open || notesLoaded) return;
    notesLoaded = true;
    if (ep.notesHtml) notes.append(sanitizeHtml(ep.notesHtml));
    else notes.append(h('p', { class: 'notes-text', text: ep.summary || 'No notes for this episode.' }));
    enhanceNotes(notes, item);
  });

  const more = extra.olderPlayed
    ? h('details', { class: 'ep-menu' }, h('summary', { class: 'icon-btn', 'aria-label': `More for ${ep.title}`, title: 'More' },
      icon('ellipsis-h')),
    h('div', { class: 'ep-menu-list' },
      h('button', { type: 'button', class: 'btn small older-played', onclick: (e) => {
        e.target.closest('details').open = false;
        extra.olderPlayed(ep);
      } }, icon('check-circle'), h('span', { text: 'Mark this and older played' }))))
    : null;

  // The same buttons on every screen: in a row on a desktop, in the menu on a phone.
  const actions = actionMenu(`More actions: ${ep.title}`, [
    labelled(iconButton('list', `Add to queue: ${ep.title}`, () => queue.add(item), { class: 'icon-btn add-queue' }),
      'Add to queue'),
    labelled(iconButton('step-forward', `Play next: ${ep.title}`, () => queue.playNext(item),
      { class: 'icon-btn play-next' }), 'Play next'),
    playedBtn, saveBtn, more]);

  const li = h('li', { class: 'episode', dataset: { id: ep.id } },
    artImg(ep.image || podcast.artwork, '', 'art ep-art'),
    h('div', { class: 'ep-main' },
      nowBadge,
      h('h3', { class: 'ep-title', text: ep.title }), meta,
      ep.summary ? h('p', { class: 'ep-summary', text: ep.summary.slice(0, 220) }) : null, details),
    h('div', { class: 'ep-actions' }, playBtn, actions.toggle, actions.list));
  li.paintState = paintState;
  li.paintPlay = paintPlay;
  paintState();
  return li;
}

// Repaints rows when what they show changes; returns the function that stops listening.
export function followRowState(rowsOf) {
  const paint = () => rowsOf().forEach((r) => r.paintState());
  const paintPlay = () => rowsOf().forEach((r) => r.paintPlay());
  const off = store.onChange((section) => {
    if (['downloads', 'progress', '*'].includes(section)) paint();
  });
  window.addEventListener('quarlo-downloads', paint);
  player.addEventListener('item', paint);
  player.addEventListener('state', paintPlay);
  return () => {
    off();
    window.removeEventListener('quarlo-downloads', paint);
    player.removeEventListener('item', paint);
    player.removeEventListener('state', paintPlay);
  };
}
