// Test fixtures: the real updater program on 127.0.0.1:8085, a loopback
// firmware server, and Debian's Chromium driven by playwright-core with every
// request that would leave loopback answered or refused inside the browser.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';
import { installBluetoothStub } from './bluetooth-stub.js';

// Everything the harness, the program and the browser write goes into one
// folder of this run's own, removed at its end; nothing lands in a shared
// temporary folder (the program's firmware.bin included).
const RUN_DIR = mkdtempSync(join(tmpdir(), 'kalo-web-e2e-run-'));
process.env.TMPDIR = RUN_DIR;
process.on('exit', () => rmSync(RUN_DIR, { recursive: true, force: true }));

// A display, a D-Bus session and cache and settings folders of the program's own.
const WITH_DISPLAY = join(dirname(fileURLToPath(import.meta.url)), '../../../../shell/tests/support/with-display');

export const PAGE_URL = 'http://localhost:8085/';
export const HOTSPOT_HOSTS = ['192.168.4.1', '192.168.0.1'];
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--enable-experimental-web-platform-features',
];

// The failed-flash test lets the program try the glasses' real address; that
// is only harmless where no interface but loopback exists.
export function assertLoopbackOnly() {
  // /proc/net/dev follows this process's namespace (unlike /sys/class/net).
  const interfaces = readFileSync('/proc/net/dev', 'utf8').split('\n').slice(2)
    .map((line) => line.split(':')[0].trim()).filter((name) => name && name !== 'lo');
  if (interfaces.length) {
    throw new Error(`refusing to run outside a loopback-only network namespace (found ${interfaces.join(', ')})`);
  }
}

function isLoopbackHost(hostname) {
  return hostname === 'localhost' || hostname === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(hostname);
}

// A limit written for a quiet machine, stretched for a busy one by
// KALO_TEST_PATIENCE (5 when unset), as the native tests read it: every wait
// ends as soon as its condition holds, so only a failure takes longer.
export function patient(ms) {
  const factor = Number(process.env.KALO_TEST_PATIENCE);
  return ms * (factor > 0 && factor <= 1000 ? factor : 5);
}

export async function until(check, { timeout = 10000, what = 'condition' } = {}) {
  const deadline = Date.now() + patient(timeout);
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

export async function startProgram() {
  const program = process.env.KALO_UPDATER_BIN;
  if (!program) throw new Error('KALO_UPDATER_BIN names no program');
  const dir = mkdtempSync(join(RUN_DIR, 'program-'));
  const bin = join(dir, 'bin');
  const tmp = join(dir, 'tmp');
  const openerLog = join(dir, 'xdg-open.log');
  mkdirSync(bin);
  mkdirSync(tmp);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${openerLog}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);

  const output = [];
  // The program's PATH holds only the stand-in opener: it looks for browsers
  // on PATH and must find none of those installed on the machine.
  const child = spawn(WITH_DISPLAY, ['/usr/bin/env', `PATH=${bin}`, program], {
    cwd: dir,
    detached: true,
    env: { ...process.env, TMPDIR: tmp, XDG_DATA_HOME: join(dir, 'data') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', (chunk) => output.push(chunk.toString()));
  child.stderr.on('data', (chunk) => output.push(chunk.toString()));
  const exited = new Promise((resolve) => child.on('exit', resolve));

  try {
    await until(async () => {
      if (child.exitCode !== null) throw new Error(`program exited early:\n${output.join('')}`);
      try {
        const response = await fetch('http://127.0.0.1:8085/');
        return response.ok && (await response.text()).includes('<title>KALO Firmware Updater</title>');
      } catch {
        return false;
      }
    }, { timeout: 20000, what: 'the program to serve its page' });
  } catch (error) {
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    throw error;
  }

  return {
    output,
    tmp,
    openerCalls: () => {
      try { return readFileSync(openerLog, 'utf8').split('\n').filter(Boolean); } catch { return []; }
    },
    async stop() {
      try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ }
      const done = await Promise.race([exited.then(() => true), sleep(3000).then(() => false)]);
      if (!done) {
        try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function startFirmwareServer(body = Buffer.alloc(4096, 0x5a)) {
  const requests = [];
  const server = createServer((request, response) => {
    requests.push(request.url);
    response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/firmware/89-test.bin`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// One fresh browser profile per test. `hotspot(host, attempt)` decides how a
// probe is answered ('answer', 'refuse' or 'hang'); `api(name, route, request)`
// may take over a backend call and return true.
export async function openWizard({ bluetooth = {}, hotspot = () => 'refuse', api = async () => false } = {}) {
  const profile = mkdtempSync(join(RUN_DIR, 'profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 1000 },
  });
  const strayRequests = [];
  const probes = [];
  const consoleLines = [];

  await context.route('**/*', async (route, request) => {
    const url = new URL(request.url());
    if (HOTSPOT_HOSTS.includes(url.hostname)) {
      probes.push(url.hostname);
      const attempt = probes.filter((host) => host === url.hostname).length;
      const how = hotspot(url.hostname, attempt);
      if (how === 'answer') return route.fulfill({ status: 404, body: 'not here' });
      if (how === 'hang') return undefined; // left pending: the page's own abort must end it
      return route.abort('connectionrefused');
    }
    if (!['http:', 'https:', 'ws:'].includes(url.protocol) || !isLoopbackHost(url.hostname)) {
      if (url.protocol === 'data:' || url.protocol === 'blob:') return route.continue();
      strayRequests.push(request.url());
      return route.abort('blockedbyclient');
    }
    if (url.pathname.startsWith('/api/') && (await api(url.pathname.slice(5), route, request))) return undefined;
    return route.continue();
  });

  context.setDefaultTimeout(patient(30000));
  await context.clock.install();
  await context.addInitScript(installBluetoothStub, bluetooth);
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('console', (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
  page.on('pageerror', (error) => consoleLines.push(`pageerror: ${error.message}`));
  await page.goto(PAGE_URL);

  return {
    context,
    page,
    probes,
    consoleLines,
    strayRequests,
    step: (index) => page.locator('.MuiStep-root').nth(index),
    stub: (fn, arg) => page.evaluate(fn, arg),
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Advances the page's clock one second at a time, giving the page a turn after
// each second so that every countdown tick arms the next one.
export async function runSeconds(page, seconds) {
  for (let i = 0; i < seconds; i += 1) {
    await page.clock.runFor(1000);
  }
}

export function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}
