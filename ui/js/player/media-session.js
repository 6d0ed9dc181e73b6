// The operating system's media controls (lock screen, headset keys, the browser's media hub):
// what plays and the actions that reach the player.
export function updateMediaSession(player) {
  if (!('mediaSession' in navigator) || !player.item) return;
  const item = player.item;
  try {
    navigator.mediaSession.metadata = new MediaMetadata({
      title: item.title, artist: item.subtitle || 'Quarlo Pod', album: item.album || '',
      artwork: item.artwork
        ? [{ src: `/api/media/icon?url=${encodeURIComponent(item.artwork)}`, sizes: '512x512' }]
        : [{ src: '/app-icon.png', sizes: '256x256', type: 'image/png' }],
    });
    const ms = navigator.mediaSession;
    ms.setActionHandler('play', () => player.play());
    ms.setActionHandler('pause', () => player.pause());
    ms.setActionHandler('seekbackward', () => player.skip(-1));
    ms.setActionHandler('seekforward', () => player.skip(1));
    ms.setActionHandler('seekto', (d) => player.seek(d.seekTime));
    ms.setActionHandler('nexttrack', () => player.dispatchEvent(new CustomEvent('advance', { detail: { item } })));
  } catch {
    // Older browsers lack some actions; the rest still work.
  }
}
