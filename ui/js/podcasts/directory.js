// The public podcast directory, searched through the engine (which picks the directory, keeps
// the Podcast Index key and caches answers for a day), and ordering the catalogue by the
// listener's default country.
import { getJson, postJson } from '../core/api.js';
import * as store from '../core/state.js';

const q = (v) => encodeURIComponent(v);

// {results:[{title, author, feedUrl, artwork, episodes, genre}], source}
export function searchDirectory(text, country = defaultCountry()) {
  const c = /^[a-z]{2}$/i.test(country || '') ? `&country=${q(country.toLowerCase())}` : '';
  return getJson(`/api/media/directory?q=${q(text)}${c}`);
}

// {configured, key (masked), base}
export const directoryKey = () => getJson('/api/media/directory/key');
export const saveDirectoryKey = (key, secret) => postJson('/api/media/directory/key', { key, secret });
export const removeDirectoryKey = () => postJson('/api/media/directory/key', { key: '', secret: '' });

export function defaultCountry() {
  const c = store.settings().defaultCountry;
  return typeof c === 'string' ? c.trim().toLowerCase() : '';
}

// How the catalogue names the countries it covers: the code a podcast carries, else the
// country's names and places in its text.
const COUNTRY_WORDS = {
  ke: ['kenya', 'nairobi', 'mombasa', 'kisumu'],
  ug: ['uganda', 'kampala'],
  tz: ['tanzania', 'dar es salaam', 'zanzibar', 'dodoma'],
  rw: ['rwanda', 'kigali'],
  et: ['ethiopia', 'addis ababa'],
  ng: ['nigeria', 'lagos', 'abuja'],
  za: ['south africa', 'johannesburg', 'cape town'],
  gh: ['ghana', 'accra'],
  us: ['united states', 'america', 'u.s.', 'npr'],
  gb: ['united kingdom', 'britain', 'british', 'bbc', 'london', 'u.k.'],
};

export function fromCountry(p, country) {
  if (!country) return false;
  if (typeof p.country === 'string' && p.country.trim()) return p.country.trim().toLowerCase() === country;
  const words = COUNTRY_WORDS[country];
  if (!words) return false;
  const text = [p.name, p.artist, p.desc].filter((x) => typeof x === 'string').join(' ').toLowerCase();
  return words.some((w) => new RegExp(`(^|[^a-z])${w.replace(/[.]/g, '\\.')}($|[^a-z])`).test(text));
}

// The catalogue's podcasts of that country first, each group in catalogue order.
export function byCountry(list, country = defaultCountry()) {
  const mine = [];
  const rest = [];
  for (const p of list) (fromCountry(p, country) ? mine : rest).push(p);
  return [...mine, ...rest];
}

export const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;
