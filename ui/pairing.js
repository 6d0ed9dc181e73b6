// The pairing page of a device that is not paired yet: the code comes from the QR code's
// address (?pair=…) or is typed, the engine answers with the device's key as a cookie,
// and the app is loaded in place of this page.
const form = document.getElementById('pair-form');
const codeField = document.getElementById('pair-code');
const nameField = document.getElementById('pair-name');
const button = document.getElementById('pair-button');
const error = document.getElementById('pair-error');

const scanned = new URLSearchParams(location.search).get('pair');
if (scanned) codeField.value = scanned.replace(/[^0-9]/g, '');
(codeField.value ? nameField : codeField).focus();

function say(text) {
  error.textContent = text;
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const code = codeField.value.trim();
  if (!code) {
    say('Enter the code shown on the PC.');
    codeField.focus();
    return;
  }
  button.disabled = true;
  say('');
  try {
    const res = await fetch('/api/pairing/pair', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ code, name: nameField.value.trim() }),
      cache: 'no-store',
    });
    const data = await res.json().catch(() => null);
    if (res.ok && data && data.ok) {
      // The app itself, without the code in the address.
      location.replace(`/${location.hash}`);
      return;
    }
    say(data && typeof data.error === 'string' ? data.error : `Pairing did not work (status ${res.status}). Try again.`);
  } catch {
    say('The PC running Quarlo Pod is not answering. Check that this device is on the same network.');
  }
  button.disabled = false;
});
