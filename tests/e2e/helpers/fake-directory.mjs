// The loopback fake podcast directory (tests/fixtures/fake_directory.py: iTunes-style and
// Podcast Index-style answers on one port) as a child process.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fixturesDir } from './paths.mjs';

export const DIRECTORY_KEY = 'E2EKEY4321';
export const DIRECTORY_SECRET = 'E2E-secret-9876';

export function startFakeDirectory() {
  const child = spawn('python3', [path.join(fixturesDir, 'fake_directory.py'), '--port', '0',
    '--key', DIRECTORY_KEY, '--secret', DIRECTORY_SECRET], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error('fake directory did not start')), 15000);
    child.stdout.setEncoding('utf8').on('data', (c) => {
      buf += c;
      const m = /PORT (\d+)/.exec(buf);
      if (!m || !timer) return;
      clearTimeout(timer);
      const base = `http://127.0.0.1:${m[1]}`;
      resolve({
        base,
        log: async () => (await fetch(`${base}/__log`)).json(),
        async stop() {
          if (child.exitCode !== null || child.signalCode !== null) return;
          child.kill('SIGTERM');
          await exited;
        },
      });
    });
    child.once('exit', (code) => reject(new Error(`fake directory exited with ${code}`)));
  });
}
