// What the listener is told when playback cannot start. An episode that is not downloaded needs
// its host: when the host cannot be reached (this device or the PC is offline, the host is down)
// the message says so and points to the downloaded episodes, which play without a connection.
function hostOf(address) {
  try {
    return new URL(address, location.href).host;
  } catch {
    return '';
  }
}

// Whether anything answers at the address (any answer, even an error page, counts).
async function reachable(address) {
  if (navigator.onLine === false) return false;
  try {
    await fetch(address, { method: 'HEAD', mode: 'no-cors', cache: 'no-store' });
    return true;
  } catch {
    return false;
  }
}

// `downloaded`: the item plays from a copy saved on the PC.
export async function failureMessage(item, downloaded) {
  if (item.kind === 'episode' && !downloaded) {
    const address = item.audioUrl || item.playUrl || '';
    if (!(await reachable(address))) {
      const host = hostOf(address) || 'the podcast\'s host';
      const offline = navigator.onLine === false ? ' (this device is offline)' : '';
      return `Could not start playback: ${host} cannot be reached${offline}. This episode is not downloaded; `
        + 'episodes you downloaded play without a connection (see Downloads).';
    }
  }
  const what = item.kind === 'radio' ? 'this station' : 'this audio';
  return `Could not play ${what}. The address may be offline or the file missing.`;
}
