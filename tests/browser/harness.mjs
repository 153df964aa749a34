// Shared pieces of the real-browser tests: a Parley server of the test's
// own, relays that let one machine act as several clients, headless
// Chromium, and the checks every test file uses.
//
// Settings, all optional:
//   PARLEY_SERVER       server binary (default: <repo>/build/parley)
//   PARLEY_CHROMIUM     Chromium binary (default: `chromium` on PATH)
//   PARLEY_SCREENSHOTS  screenshot directory (default: <repo>/build/screenshots)
//
// The server identifies a client by the peer address of its connection. On
// Linux a connection to 127.0.0.2 still leaves from 127.0.0.1, so another
// client reaches the server through a small relay that listens on 127.0.0.2
// and connects onwards from 127.0.0.2; the server then sees two clients. A
// relay also counts the bytes that pass through it.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..', '..');
export const serverBin = path.resolve(repo, process.env.PARLEY_SERVER || 'build/parley');
export const shotDir = path.resolve(repo, process.env.PARLEY_SCREENSHOTS || 'build/screenshots');
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

export const PHONE = { width: 390, height: 844 };
export const DESKTOP = { width: 1280, height: 800 };
export const CHROMIUM_FLAGS = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const WCAG_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'];

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Clicks a control of a message's actions bar, which shows while the
// message is hovered: hovered again and retried when the bar went away
// between the two (the list moved under the pointer).
export async function clickOnHover(message, control, tries = 5) {
  for (let i = 1; ; ++i) {
    await message.hover();
    try {
      await control.click({ timeout: 2000 });
      return;
    } catch (e) {
      if (i >= tries) throw e;
    }
  }
}

// Polls `probe` every `every` ms until it returns a truthy value; fails
// after `ms`.
export async function eventually(what, probe, ms = 8000, every = 100) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try { last = await probe(); } catch (e) { last = e; }
    if (last && !(last instanceof Error)) return last;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}; last: ${last}`);
    await sleep(every);
  }
}

// The executable `name` on PATH, or in /usr/sbin (where nginx lives), or null.
export function findOnPath(name) {
  for (const dir of [...(process.env.PATH || '').split(path.delimiter), '/usr/sbin']) {
    const p = path.join(dir, name);
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
  }
  return null;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '0.0.0.0', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// One run of a test file: its server, relays and browser, all ended by
// close() (and killed on exit or a signal).
export class Run {
  constructor({ nameMaxLength = 16, messageMaxAge = 600 } = {}) {
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'parley-browser-'));
    this.options = { nameMaxLength, messageMaxAge };
    this.port = 0;
    this.server = null;
    this.serverLog = '';
    this.relays = [];
    this.browser = null;
    this.outside = [];       // requests that tried to leave 127.0.0.x
    this.pageErrors = [];
    this.consoleErrors = [];
    this.phase = 'normal';   // 'http-errors' and 'outage' allow failed-load messages
    this.agents = new Map();
    const kill = () => this.killServer();
    process.on('exit', kill);
    for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => { kill(); process.exit(1); });
    const watchdog = setTimeout(() => {
      process.stdout.write('browser tests: overall time limit reached\n');
      kill();
      process.exit(1);
    }, 8 * 60 * 1000);
    watchdog.unref();
  }

  async open() {
    const executablePath = process.env.PARLEY_CHROMIUM || findOnPath('chromium');
    assert.ok(executablePath, 'no chromium on PATH and PARLEY_CHROMIUM not set');
    assert.ok(fs.existsSync(serverBin), `server binary not found: ${serverBin}`);
    fs.mkdirSync(shotDir, { recursive: true });
    this.port = await freePort();
    this.writeConfig();
    await this.startServer();
    // Playwright adds --no-sandbox unless the sandbox is asked for; root cannot use it.
    const root = typeof process.getuid === 'function' && process.getuid() === 0;
    this.browser = await chromium.launch({
      executablePath, headless: true, chromiumSandbox: !root, args: CHROMIUM_FLAGS, timeout: 30000,
    });
  }

  async close() {
    try { if (this.browser) await this.browser.close(); } catch { /* already closed */ }
    for (const r of this.relays) r.server.close();
    for (const a of this.agents.values()) a.destroy();
    await this.stopServer();
    this.killServer();
    fs.rmSync(this.tmp, { recursive: true, force: true });
    if (process.exitCode && this.serverLog) process.stdout.write(`# server output:\n${this.serverLog}`);
  }

  writeConfig() {
    const deploy = (f) => path.join(repo, 'deploy', f);
    const config = {
      server: { ipAddress: '', port: this.port, trustedProxies: [] },
      paths: {
        databasePath: path.join(this.tmp, 'parley.db'),
        indexJsPath: deploy('root.js'),
        indexCssPath: deploy('root.css'),
        indexHtmlPath: deploy('index.html'),
        messagesHtmlPath: deploy('messages.html'),
      },
      options: this.options,
    };
    fs.writeFileSync(path.join(this.tmp, 'parley.json'), JSON.stringify(config, null, 2));
  }

  async startServer() {
    const config = path.join(this.tmp, 'parley.json');
    const end = Date.now() + 20000;
    for (;;) {
      const child = spawn(serverBin, [config], { cwd: this.tmp, stdio: ['ignore', 'pipe', 'pipe'] });
      let exited = false;
      child.on('exit', () => { exited = true; });
      child.on('error', () => { exited = true; });
      child.stdout.on('data', (c) => { this.serverLog += c; });
      child.stderr.on('data', (c) => { this.serverLog += `[stderr] ${c}`; });
      this.server = child;
      while (!exited && Date.now() < end) {
        try {
          const r = await this.call('127.0.0.1', 'GET', '/messages/length');
          if (r.status === 200) return;
        } catch { /* not listening yet */ }
        await sleep(100);
      }
      if (!exited) await this.stopServer();
      if (Date.now() >= end) assert.fail(`server did not start; its output:\n${this.serverLog}`);
      await sleep(500);  // the port may still be held for a moment after a restart
    }
  }

  killServer() {
    const s = this.server;
    if (s && s.exitCode === null && s.signalCode === null) {
      try { process.kill(s.pid, 'SIGKILL'); } catch { /* already gone */ }
    }
  }

  async stopServer() {
    const child = this.server;
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((r) => child.once('exit', r));
    process.kill(child.pid, 'SIGTERM');
    const t = setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch { /* gone */ } }, 3000);
    await gone;
    clearTimeout(t);
    for (const a of this.agents.values()) a.destroy();
    this.agents.clear();
  }

  // One HTTP exchange with the server, sent from the given loopback address.
  call(from, method, urlPath, body) {
    if (!this.agents.has(from)) this.agents.set(from, new http.Agent({ keepAlive: true, maxSockets: 32 }));
    return new Promise((resolve, reject) => {
      const data = body === undefined ? undefined : JSON.stringify(body);
      const req = http.request({
        host: from, localAddress: from, port: this.port, method, path: urlPath,
        agent: this.agents.get(from),
        headers: data ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {},
        timeout: 15000,
      }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => { text += c; });
        res.on('end', () => resolve({ status: res.statusCode, text }));
      });
      req.on('timeout', () => req.destroy(new Error('request timed out')));
      req.on('error', reject);
      req.end(data);
    });
  }

  // Registers `name` from `from` and posts `count` messages made by `text(i)`.
  async fill(from, name, count, text) {
    if (name) assert.equal((await this.call(from, 'PUT', '/username', { username: name })).status, 200);
    let next = 0;
    const worker = async () => {
      while (next < count) {
        const i = next++;
        const r = await this.call(from, 'PUT', '/messages', { message: text(i) });
        assert.equal(r.status, 200, r.text);
      }
    };
    await Promise.all(Array.from({ length: 24 }, worker));
  }

  // A TCP relay on `host`:random that connects to the server from `host`,
  // counting the bytes in each direction.
  startRelay(host) {
    return new Promise((resolve, reject) => {
      const relay = { server: null, port: 0, up: 0, down: 0, connections: 0 };
      relay.server = net.createServer((inbound) => {
        relay.connections += 1;
        const outbound = net.connect({ host, port: this.port, localAddress: host });
        const close = () => { inbound.destroy(); outbound.destroy(); };
        inbound.on('error', close).on('close', close);
        outbound.on('error', close).on('close', close);
        inbound.on('data', (c) => { relay.up += c.length; });
        outbound.on('data', (c) => { relay.down += c.length; });
        inbound.pipe(outbound);
        outbound.pipe(inbound);
      });
      relay.server.on('error', reject);
      relay.server.listen(0, host, () => {
        relay.port = relay.server.address().port;
        this.relays.push(relay);
        resolve(relay);
      });
    });
  }

  // A browser context and page for one client, with the tab's visibility
  // under the test's control (`setHidden`) and notifications recorded.
  async openClient(who, base, options = {}, { go = true } = {}) {
    const context = await this.browser.newContext({ serviceWorkers: 'block', ...options });
    context.setDefaultTimeout(10000);
    await context.addInitScript(() => {
      let hidden = false;
      Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => hidden });
      Object.defineProperty(Document.prototype, 'visibilityState', {
        configurable: true, get: () => (hidden ? 'hidden' : 'visible'),
      });
      window.__setHidden = (h) => { hidden = h; document.dispatchEvent(new Event('visibilitychange')); };
      window.__notes = [];
      class RecordedNotification {
        constructor(title, opts = {}) { window.__notes.push({ title, body: opts.body }); }
        close() {}
        static get permission() { return localStorage.getItem('test.permission') || 'default'; }
        static requestPermission() {
          localStorage.setItem('test.permission', 'granted');
          return Promise.resolve('granted');
        }
      }
      window.Notification = RecordedNotification;
    });
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (/^127\.0\.0\.\d+$/.test(url.hostname)) return route.continue();
      this.outside.push(`${who}: ${url.href}`);
      return route.abort('blockedbyclient');
    });
    const page = await context.newPage();
    page.on('pageerror', (e) => this.pageErrors.push(`${who}: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error') this.consoleErrors.push({ who, phase: this.phase, text: m.text() });
    });
    const client = { who, base, context, page };
    if (go) await page.goto(base, { timeout: 15000 });
    return client;
  }

  // Fails the test if a page logged an unexpected error or reached out.
  checkClean() {
    assert.deepEqual(this.outside, []);
    assert.deepEqual(this.pageErrors, []);
    const expected = (e) => e.phase !== 'normal' &&
      /Failed to load resource|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET/.test(e.text);
    assert.deepEqual(this.consoleErrors.filter((e) => !expected(e)), []);
  }
}

// Joins under `name` from the page's join form.
export async function register(client, name) {
  const { page } = client;
  await page.getByLabel('Choose a name').fill(name);
  await page.getByRole('button', { name: 'Join' }).click();
  await eventually(`${client.who} registered as ${name}`,
    async () => (await page.locator('#me-name').textContent()) === name &&
      await page.locator('#message-input').isEnabled());
}

export async function post(page, text) {
  const box = page.getByLabel('Message', { exact: true });
  await box.click();
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    if (i > 0) await box.press('Shift+Enter');
    await box.pressSequentially(lines[i]);
  }
  await box.press('Enter');
}

export const setHidden = (page, hidden) => page.evaluate((h) => window.__setHidden(h), hidden);

export async function messages(page) {
  return page.$$eval('#messages > li.msg', (items) => items.map((li) => ({
    id: li.dataset.id,
    sender: li.querySelector('.sender').textContent,
    time: li.querySelector('time').dateTime.replace('T', ' '),
    short: li.querySelector('.t-short').textContent,
    title: li.querySelector('time').title,
    text: li.querySelector('.text').textContent,
    avatar: li.querySelector('.avatar').textContent,
    html: li.querySelector('.text').innerHTML,
    deletable: !!li.querySelector('.delete'),
    cont: li.classList.contains('cont'),
    mention: li.classList.contains('mention'),
  })));
}

export const findMessage = async (page, text) => (await messages(page)).find((m) => m.text === text);

export async function shoot(client, name, size) {
  if (size) await client.page.setViewportSize(size);
  await sleep(300);
  const file = path.join(shotDir, `${name}.png`);
  await client.page.screenshot({ path: file });
  return file;
}

// No WCAG 2.2 A or AA violation that axe-core finds in the page as it is.
export async function checkAxe(page, label) {
  if (!await page.evaluate(() => typeof window.axe === 'object')) await page.addScriptTag({ content: axeSource });
  const found = await page.evaluate(async (tags) => {
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return r.violations.map((v) => `${v.id}: ${v.help} at ${v.nodes.slice(0, 3)
      .map((n) => `${n.target.join(' ')} (${n.failureSummary.replace(/\s+/g, ' ')})`).join(', ')}`);
  }, WCAG_TAGS);
  assert.deepEqual(found, [], `axe violations (${label})`);
}

// "YYYY-MM-DD HH:MM:SS" read as if it were UTC, in milliseconds.
export function wallMs(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)$/.exec(text);
  assert.ok(m, `not a timestamp text: ${text}`);
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
}

// The timestamp text of the instant `ms` in `zone`.
export function wallText(ms, zone) {
  const f = new Intl.DateTimeFormat('en-GB', {
    timeZone: zone, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit',
    hour: '2-digit', minute: '2-digit', second: '2-digit',
  });
  const p = Object.fromEntries(f.formatToParts(new Date(ms)).map((x) => [x.type, x.value]));
  return `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute}:${p.second}`;
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
