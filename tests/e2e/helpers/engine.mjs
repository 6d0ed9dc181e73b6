// The real engine in a temp app folder: copy the built executable and ui/ there, write a test
// catalogue, start it headless and read its address from the line it prints.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appDir as builtAppDir } from './paths.mjs';

const LISTEN_LINE = /\[QuarloCode\] Local engine listening at (http:\/\/127\.0\.0\.1:\d+\/)/;

// A fresh app folder; `seed` replaces ui/podcasts_seed.json when given.
export function makeAppDir({ seed } = {}) {
  const exe = path.join(builtAppDir, 'quarlo-pod');
  if (!fs.existsSync(exe)) {
    throw new Error(`No built engine at ${exe}; build it or set QUARLO_APP_DIR`);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarlo-e2e-app-'));
  fs.copyFileSync(exe, path.join(dir, 'quarlo-pod'));
  fs.chmodSync(path.join(dir, 'quarlo-pod'), 0o755);
  fs.cpSync(path.join(builtAppDir, 'ui'), path.join(dir, 'ui'), { recursive: true });
  if (seed) fs.writeFileSync(path.join(dir, 'ui', 'podcasts_seed.json'), JSON.stringify(seed, null, 2));
  return dir;
}

export function removeAppDir(dir) {
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
}

// Start the engine; resolves with { url, stop() } once it has printed its address.
export function startEngine(dir, { env = {}, timeoutMs = 20000 } = {}) {
  const child = spawn(path.join(dir, 'quarlo-pod'), ['--headless'], {
    cwd: dir,
    // The vendor service refuses on loopback: no engine under test reaches beyond it.
    env: { QUARLO_API_BASE: 'http://127.0.0.1:9', ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`engine did not start:\n${output}`)), timeoutMs);
    const onData = (chunk) => {
      output += chunk;
      const m = LISTEN_LINE.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', (c) => { output += c; });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`engine exited with ${code}:\n${output}`));
    });
  });
  return ready.then((url) => ({
    url,
    pid: child.pid,
    output: () => output,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      const t = setTimeout(() => child.kill('SIGKILL'), 8000);
      await exited;
      clearTimeout(t);
    },
  }));
}
