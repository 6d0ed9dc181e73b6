// Where the tests find the repository, the built app and the shared feed and OPML samples.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..', '..');
export const uiDir = path.join(repoRoot, 'ui');
export const appDir = path.resolve(repoRoot, process.env.QUARLO_APP_DIR || 'build/app');
export const corpusDir = path.resolve(repoRoot, '..', 'shared', 'fixtures', 'feeds-podcastparser');
// Real-world feeds in other dialects and encodings, and other apps' OPML exports (each folder's
// SOURCES.md names every file's origin, licence and the correct reading).
export const dialectsDir = path.resolve(repoRoot, '..', 'shared', 'fixtures', 'feeds-dialects');
export const opmlSamplesDir = path.resolve(repoRoot, '..', 'shared', 'fixtures', 'opml');
export const fixturesDir = path.join(repoRoot, 'tests', 'fixtures');
export const screenshotDir = path.join(repoRoot, 'build', 'e2e-screenshots');
export const fixtureServerScript = path.join(repoRoot, 'tests', 'fixtures', 'media_server.py');
