// The loopback media fixture server (feeds, artwork, audio, a live stream) as a child process.
import { spawn } from 'node:child_process';
import { fixtureServerScript } from './paths.mjs';

export function startFixtureServer() {
  const child = spawn('python3', [fixtureServerScript, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error('fixture server did not start')), 15000);
    child.stdout.setEncoding('utf8').on('data', (c) => {
      buf += c;
      const m = /PORT (\d+)/.exec(buf);
      if (m && timer) {
        clearTimeout(timer);
        const base = `http://127.0.0.1:${m[1]}`;
        resolve({
          base,
          async stop() {
            if (child.exitCode !== null || child.signalCode !== null) return;
            child.kill('SIGTERM');
            await exited;
          },
          async log() {
            return (await fetch(`${base}/__log`)).json();
          },
        });
      }
    });
    child.once('exit', (code) => reject(new Error(`fixture server exited with ${code}`)));
  });
}
