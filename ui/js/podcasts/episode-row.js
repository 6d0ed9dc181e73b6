// One episode in a list (a podcast's page or the "New" inbox): artwork, title, date, length,
// played or resume state, offline state with progress and cancel, the now-playing marker,
// play, queue, save offline, mark played or unplayed, and the show notes on demand.
import * as store from '../core/state.js';
import { h, clear, artImg, fmtDate, fmtTime, icon, iconButton } from '../core/dom.js';
import { sanitizeHtml } from '../core/sanitize.js';
import { enhanceNotes } from '../player/show-notes.js';
import { player } from '../player/player.js';
import * as queue from '../player/queue.js';
import * as downloads from './downloads.js';
import { isPlayed, markPlayed, progressOf } from './episodes.js';

export function episodeItem(ep, podcast) {
  return { id: ep.id, title: ep.title, subtitle: podcast.name || podcast.title || '',
    audioUrl: ep.audioUrl, audioType: ep.audioType, artwork: ep.image || podcast.artwork || '',
    feedUrl: podcast.feedUrl, duration: ep.duration, published: ep.published, sizeBytes: ep.sizeBytes,
    kind: 'episode', chapters: ep.chapters, chaptersUrl: ep.chaptersUrl, transcripts: ep.transcripts };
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

  const paintState = () => {
    const played = isPlayed(ep.id);
    const parts = [extra.showPodcast ? podcast.name : '', fmtDate(ep.published), ep.duration ? fmtTime(ep.duration) : '',
      offline() ? 'Saved offline' : downloads.statusText(ep.id), progressText(ep.id, ep.duration)].filter(Boolean);
    meta.textContent = parts.join(' · ');
    li.classList.toggle('played', played);
    const playing = !!player.item && player.item.id === ep.id;
    li.classList.toggle('now-playing', playing);
    nowBadge.hidden = !playing;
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
    clear(playedBtn).append(icon(played ? 'undo' : 'check-circle'));
    const label = played ? `Mark unplayed: ${ep.title}` : `Mark played: ${ep.title}`;
    playedBtn.setAttribute('aria-label', label);
    playedBtn.title = label;
    playedBtn.setAttribute('aria-pressed', String(played));
  };
  playedBtn.addEventListener('click', () => markPlayed([ep], !isPlayed(ep.id)));

  let notesLoaded = false;
  const notes = h('div', { class: 'notes' });
  const details = h('details', { class: 'ep-notes' }, h('summary', { text: 'Show notes' }), notes);
  details.addEventListener('toggle', () => {
    if (!details.open || notesLoaded) return;
    notesLoaded = true;
    if (ep.notesHtml) notes.append(sanitizeHtml(ep.notesHtml));
    else notes.append(h('p', { text: ep.summary || 'No notes for this episode.' }));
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

  const li = h('li', { class: 'episode', dataset: { id: ep.id } },
    artImg(ep.image || podcast.artwork, '', 'art ep-art'),
    h('div', { class: 'ep-main' },
      nowBadge,
      h('h3', { class: 'ep-title', text: ep.title }), meta,
      ep.summary ? h('p', { class: 'ep-summary', text: ep.summary.slice(0, 220) }) : null, details),
    h('div', { class: 'ep-actions' },
      h('button', { type: 'button', class: 'btn primary small play-ep', disabled: !ep.audioUrl,
        'aria-label': `Play ${ep.title}`, onclick: () => player.load(item) }, icon('play'), h('span', { text: 'Play' })),
      iconButton('list', `Add to queue: ${ep.title}`, () => queue.add(item), { class: 'icon-btn add-queue' }),
      iconButton('step-forward', `Play next: ${ep.title}`, () => queue.playNext(item)),
      playedBtn, saveBtn, more));
  li.paintState = paintState;
  paintState();
  return li;
}

// Repaints rows when what they show changes; returns the function that stops listening.
export function followRowState(rowsOf) {
  const paint = () => rowsOf().forEach((r) => r.paintState());
  const off = store.onChange((section) => {
    if (['downloads', 'progress', '*'].includes(section)) paint();
  });
  window.addEventListener('quarlo-downloads', paint);
  player.addEventListener('item', paint);
  return () => {
    off();
    window.removeEventListener('quarlo-downloads', paint);
    player.removeEventListener('item', paint);
  };
}
