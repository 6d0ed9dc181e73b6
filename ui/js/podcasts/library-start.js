// Background work of the library once the state is loaded: the first refresh of every
// subscription (then on the chosen interval) and the catalogue's covers.
import { startRefreshing } from './feed-refresh.js';
import { resolveCovers } from './catalog-covers.js';

export function startLibrary() {
  startRefreshing();
  resolveCovers();
}
