// What belongs to this device alone, kept in its browser (localStorage) rather than in the
// shared state: the id that tells devices apart, the name other devices show ("Playing on
// <name>") and the appearance. The theme starts from the shared setting until chosen here.
// Also the engine's clock as this device sees it: positions are stamped in the engine's time,
// so a device whose own clock is wrong never makes its place look newer or older than it is.
const ID_KEY = 'quarlo.deviceId';
const NAME_KEY = 'quarlo.deviceName';
const THEME_KEY = 'quarlo.theme';
const THEMES = ['system', 'light', 'dark'];
export const MAX_NAME_LENGTH = 40;

function read(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key, value) {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

let fallbackId = '';

function newId() {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return `d-${[...bytes].map((b) => b.toString(16).padStart(2, '0')).join('')}`;
}

// The same id on every visit; a browser that keeps nothing gets one per page.
export function deviceId() {
  let id = read(ID_KEY);
  if (!id || !/^[A-Za-z0-9_-]{8,64}$/.test(id)) {
    id = fallbackId || newId();
    if (!write(ID_KEY, id)) fallbackId = id;
  }
  return id;
}

let tabId = '';

// The id this page plays under: the device's, and one for this tab (kept across its reloads), so
// two tabs of one browser are two players that take turns like two devices.
export function playerId() {
  if (!tabId) {
    try {
      tabId = sessionStorage.getItem('quarlo.tabId') || '';
    } catch {
      tabId = '';
    }
    if (!/^[0-9a-f]{8}$/.test(tabId)) {
      const bytes = new Uint8Array(4);
      crypto.getRandomValues(bytes);
      tabId = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
      try {
        sessionStorage.setItem('quarlo.tabId', tabId);
      } catch {
        // this page alone keeps it
      }
    }
  }
  return `${deviceId()}-${tabId}`;
}

// "Chrome on Android", "Safari on iPhone", "Firefox on Windows", … from what the browser says.
export function defaultDeviceName(ua = navigator.userAgent) {
  const browser = /Edg\//.test(ua) ? 'Edge' : /OPR\//.test(ua) ? 'Opera' : /Firefox\//.test(ua) ? 'Firefox'
    : /Chrom(e|ium)\//.test(ua) ? 'Chrome' : /Safari\//.test(ua) ? 'Safari' : 'Browser';
  const platform = /iPhone/.test(ua) ? 'iPhone' : /iPad/.test(ua) ? 'iPad' : /Android/.test(ua) ? 'Android'
    : /Windows/.test(ua) ? 'Windows' : /Mac OS X|Macintosh/.test(ua) ? 'Mac' : /CrOS/.test(ua) ? 'Chromebook'
      : /Linux/.test(ua) ? 'Linux' : '';
  return platform ? `${browser} on ${platform}` : browser;
}

export function deviceName() {
  const own = (read(NAME_KEY) || '').trim();
  return own || defaultDeviceName();
}

// An empty name goes back to the default.
export function setDeviceName(name) {
  const clean = String(name || '').replace(/[\u0000-\u001f\u007f]/g, '').trim().slice(0, MAX_NAME_LENGTH);
  write(NAME_KEY, clean || null);
  window.dispatchEvent(new Event('quarlo-device-name'));
  return deviceName();
}

// This device's theme, or the shared one when none was chosen here.
export function deviceTheme(shared) {
  const own = read(THEME_KEY);
  if (THEMES.includes(own)) return own;
  return THEMES.includes(shared) ? shared : 'system';
}

export function setDeviceTheme(theme) {
  write(THEME_KEY, THEMES.includes(theme) ? theme : null);
}

let clockOffset = 0; // engine time minus this device's time, in ms

// The engine said its time was `engineMs` in a reply that just arrived.
export function noteEngineTime(engineMs) {
  const t = Number(engineMs);
  if (Number.isFinite(t) && t > 0) clockOffset = t - Date.now();
}

// Now, by the engine's clock (this device's own until the engine said its time).
export function engineNow() {
  return Math.round(Date.now() + clockOffset);
}
