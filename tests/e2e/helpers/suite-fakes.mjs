// The loopback stand-ins the suite talks to, for browser tests: the vendor service (tickets,
// error reports, update manifests and files) and the backup vault, each a Python child
// process on 127.0.0.1, and the engine environment that points the suite at them (curl
// through the vault shim, desktop notifications through the recording shim).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fixturesDir } from './paths.mjs';

// Starts tests/fixtures/<script> and resolves with { base, port, get, post, stop, start }.
// start() after stop() binds the same port again (a service that was down comes back).
export async function startFake(script, extraArgs = []) {
  const fake = { port: 0, child: null };
  fake.start = () => new Promise((resolve, reject) => {
    const child = spawn('python3', [path.join(fixturesDir, script), '--port', String(fake.port), ...extraArgs],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    fake.child = child;
    fake.exited = new Promise((r) => child.once('exit', r));
    let buf = '';
    const timer = setTimeout(() => reject(new Error(`${script} did not start`)), 15000);
    child.stdout.setEncoding('utf8').on('data', (c) => {
      buf += c;
      const m = /PORT (\d+)/.exec(buf);
      if (m && timer) {
        clearTimeout(timer);
        fake.port = Number(m[1]);
        fake.base = `http://127.0.0.1:${fake.port}`;
        resolve(fake);
      }
    });
    child.once('exit', (code) => reject(new Error(`${script} exited with ${code}`)));
  });
  fake.stop = async () => {
    const child = fake.child;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    await fake.exited;
  };
  fake.get = async (p) => (await fetch(`${fake.base}${p}`)).json();
  fake.post = async (p, body) => (await fetch(`${fake.base}${p}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  })).json();
  await fake.start();
  return fake;
}

// Environment for an engine whose vendor service is `vendor` (a fake or a dead loopback
// port) and whose vault requests go to `vault`. Notifications are recorded in a temp folder.
export function suiteEnv({ vendorBase = 'http://127.0.0.1:9', vault = null } = {}) {
  const notifyDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quarlo-e2e-notify-'));
  const shims = [path.join(fixturesDir, 'shims', 'desktop')];
  const env = { QUARLO_API_BASE: vendorBase, QUARLO_NOTIFY_DIR: notifyDir };
  if (vault) {
    shims.unshift(path.join(fixturesDir, 'shims', 'vault-curl'));
    env.QUARLO_VAULT_FORWARD = vault.base;
    env.QUARLO_REAL_CURL = execFileSync('sh', ['-c', 'command -v curl']).toString().trim();
  }
  env.PATH = [...shims, process.env.PATH].join(path.delimiter);
  return env;
}

// A call to the engine's API from the test (not the page), as JSON.
export async function engineCall(s, method, p, body) {
  const res = await fetch(`${s.engine.url}${p.replace(/^\//, '')}`, {
    method, headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}
