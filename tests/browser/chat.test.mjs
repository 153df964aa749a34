// Real-browser tests of the shipped chat page (deploy/) against a running
// Parley server. Run with plain node: `node chat.test.mjs`.
//
// Settings, all optional:
//   PARLEY_SERVER       server binary (default: <repo>/build/parley)
//   PARLEY_CHROMIUM     Chromium binary (default: `chromium` on PATH)
//   PARLEY_SCREENSHOTS  screenshot directory (default: <repo>/build/screenshots)
//
// The server identifies a client by the peer address of its connection. On
// Linux a connection to 127.0.0.2 still leaves from 127.0.0.1, so the second
// client reaches the server through a small relay that listens on 127.0.0.2
// and connects onwards from 127.0.0.2; the server then sees two clients.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const serverBin = path.resolve(repo, process.env.PARLEY_SERVER || 'build/parley');
const shotDir = path.resolve(repo, process.env.PARLEY_SCREENSHOTS || 'build/screenshots');
const NAME_MAX = 16;
const CHARS_TEXT = 'Username must only contain alphanumeric characters and/or underscores';
const CHROMIUM_FLAGS = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1280, height: 800 };

// Everything the run started, for the clean-up.
const run = {
  tmp: fs.mkdtempSync(path.join(os.tmpdir(), 'parley-browser-')),
  port: 0,
  server: null,
  serverLog: '',
  relays: [],
  browser: null,
  outside: [],        // requests that tried to leave 127.0.0.x
  pageErrors: [],
  consoleErrors: [],
  phase: 'normal',    // 'http-errors' and 'outage' allow failed-load messages
};
const watchdog = setTimeout(() => {
  process.stdout.write('browser tests: overall time limit reached\n');
  killServer();
  process.exit(1);
}, 10 * 60 * 1000);
watchdog.unref();
process.on('exit', killServer);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => { killServer(); process.exit(1); });
}
const LIMIT = { timeout: 90 * 1000 };  // per test

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const p = path.join(dir, name);
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
  }
  return null;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` until it returns a truthy value; fails after `ms`.
async function eventually(what, probe, ms = 8000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try { last = await probe(); } catch (e) { last = e; }
    if (last && !(last instanceof Error)) return last;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}; last: ${last}`);
    await sleep(100);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '0.0.0.0', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// One HTTP exchange with the server, sent from the given loopback address.
function call(from, method, urlPath, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request({
      host: from, localAddress: from, port: run.port, method, path: urlPath,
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

function writeConfig() {
  const deploy = (f) => path.join(repo, 'deploy', f);
  const config = {
    server: { ipAddress: '', port: run.port, trustedProxies: [] },
    paths: {
      databasePath: path.join(run.tmp, 'parley.db'),
      indexJsPath: deploy('root.js'),
      indexCssPath: deploy('root.css'),
      indexHtmlPath: deploy('index.html'),
      messagesHtmlPath: deploy('messages.html'),
    },
    options: { messageMaxAge: 600, nameMaxLength: NAME_MAX },
  };
  const file = path.join(run.tmp, 'parley.json');
  fs.writeFileSync(file, JSON.stringify(config, null, 2));
  return file;
}

async function startServer() {
  const config = path.join(run.tmp, 'parley.json');
  const end = Date.now() + 20000;
  for (;;) {
    const child = spawn(serverBin, [config], { cwd: run.tmp, stdio: ['ignore', 'pipe', 'pipe'] });
    let exited = false;
    child.on('exit', () => { exited = true; });
    child.on('error', () => { exited = true; });
    child.stdout.on('data', (c) => { run.serverLog += c; });
    child.stderr.on('data', (c) => { run.serverLog += `[stderr] ${c}`; });
    run.server = child;
    while (!exited && Date.now() < end) {
      try {
        const r = await call('127.0.0.1', 'GET', '/messages/length');
        if (r.status === 200) return;
      } catch { /* not listening yet */ }
      await sleep(100);
    }
    if (!exited) await stopServer();
    if (Date.now() >= end) assert.fail(`server did not start; its output:\n${run.serverLog}`);
    await sleep(500);  // the port may still be held for a moment after a restart
  }
}

function killServer() {
  if (run.server && run.server.exitCode === null && run.server.signalCode === null) {
    try { process.kill(run.server.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
}

async function stopServer() {
  const child = run.server;
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  process.kill(child.pid, 'SIGTERM');
  const t = setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch { /* gone */ } }, 3000);
  await gone;
  clearTimeout(t);
}

// A TCP relay on `host`:random that connects to the server from `host`.
function startRelay(host) {
  return new Promise((resolve, reject) => {
    const relay = net.createServer((inbound) => {
      const outbound = net.connect({ host, port: run.port, localAddress: host });
      const close = () => { inbound.destroy(); outbound.destroy(); };
      inbound.on('error', close).on('close', close);
      outbound.on('error', close).on('close', close);
      inbound.pipe(outbound);
      outbound.pipe(inbound);
    });
    relay.on('error', reject);
    relay.listen(0, host, () => { run.relays.push(relay); resolve(relay.address().port); });
  });
}

async function openClient(who, base, options) {
  const context = await run.browser.newContext({ serviceWorkers: 'block', ...options });
  context.setDefaultTimeout(10000);
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (/^127\.0\.0\.\d+$/.test(url.hostname)) return route.continue();
    run.outside.push(`${who}: ${url.href}`);
    return route.abort('blockedbyclient');
  });
  const page = await context.newPage();
  page.on('pageerror', (e) => run.pageErrors.push(`${who}: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') run.consoleErrors.push({ who, phase: run.phase, text: m.text() });
  });
  await page.goto(base, { timeout: 15000 });
  return { who, base, context, page };
}

async function messages(page) {
  return page.$$eval('#messages > li', (items) => items.map((li) => ({
    id: li.dataset.id,
    sender: li.querySelector('.sender').textContent,
    time: li.querySelector('.time').textContent,
    text: li.querySelector('.text').textContent,
    html: li.querySelector('.text').innerHTML,
    deletable: !!li.querySelector('.delete'),
  })));
}

const findMessage = async (page, text) => (await messages(page)).find((m) => m.text === text);

// "YYYY-MM-DD HH:MM:SS" read as if it were UTC, in milliseconds.
function wallMs(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)$/.exec(text);
  assert.ok(m, `not a timestamp text: ${text}`);
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
}

// The timestamp text of the instant `ms` in `zone`.
function wallText(ms, zone) {
  const f = new Intl.DateTimeFormat('en-GB', {
    timeZone: zone, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit',
    hour: '2-digit', minute: '2-digit', second: '2-digit',
  });
  const p = Object.fromEntries(f.formatToParts(new Date(ms)).map((x) => [x.type, x.value]));
  return `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute}:${p.second}`;
}

async function register(client, name) {
  const { page } = client;
  await page.getByLabel('Choose a name').fill(name);
  await page.getByRole('button', { name: 'Join' }).click();
  await eventually(`${client.who} registered as ${name}`,
    async () => (await page.locator('#me-name').textContent()) === name &&
      await page.locator('#message-input').isEnabled());
}

async function post(page, text) {
  const box = page.getByLabel('Message', { exact: true });
  await box.click();
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    if (i > 0) await box.press('Shift+Enter');
    await box.pressSequentially(lines[i]);
  }
  await box.press('Enter');
}

async function shoot(client, name, size) {
  await client.page.setViewportSize(size);
  await sleep(300);
  const file = path.join(shotDir, `${name}.png`);
  await client.page.screenshot({ path: file });
  return file;
}

let A;  // alice: http://127.0.0.1:PORT/, Tokyo, light theme
let B;  // bob: http://127.0.0.2:RELAY/, Berlin, dark theme

before(async () => {
  const executablePath = process.env.PARLEY_CHROMIUM || findOnPath('chromium');
  assert.ok(executablePath, 'no chromium on PATH and PARLEY_CHROMIUM not set');
  assert.ok(fs.existsSync(serverBin), `server binary not found: ${serverBin}`);
  fs.mkdirSync(shotDir, { recursive: true });
  run.port = await freePort();
  writeConfig();
  await startServer();
  const relayB = await startRelay('127.0.0.2');
  // Playwright adds --no-sandbox unless the sandbox is asked for; root cannot use it.
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  run.browser = await chromium.launch({
    executablePath, headless: true, chromiumSandbox: !root, args: CHROMIUM_FLAGS, timeout: 30000,
  });
  A = await openClient('A', `http://127.0.0.1:${run.port}/`,
    { viewport: DESKTOP, timezoneId: 'Asia/Tokyo', colorScheme: 'light', locale: 'en-GB' });
  B = await openClient('B', `http://127.0.0.2:${relayB}/`,
    { viewport: DESKTOP, timezoneId: 'Europe/Berlin', colorScheme: 'dark', locale: 'en-US' });
});

after(async () => {
  try { if (run.browser) await run.browser.close(); } catch { /* already closed */ }
  for (const r of run.relays) r.close();
  await stopServer();
  killServer();
  fs.rmSync(run.tmp, { recursive: true, force: true });
  if (process.exitCode && run.serverLog) process.stdout.write(`# server output:\n${run.serverLog}`);
});

test('both clients load the page with a name form and a disabled message box', LIMIT, async () => {
  for (const { page } of [A, B]) {
    await page.getByLabel('Choose a name').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#message-input').isDisabled(), true);
    assert.equal(await page.locator('#compose-hint').textContent(), 'Choose a name to start posting.');
    assert.equal(await page.locator('#loading').isHidden(), true);
    assert.equal(await page.locator('#offline').isHidden(), true);
  }
});

test('every control has a label or an accessible name', LIMIT, async () => {
  const unnamed = await A.page.$$eval('input, select, textarea, button', (els) => els
    .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label') &&
      !e.textContent.trim())
    .map((e) => e.outerHTML));
  assert.deepEqual(unnamed, []);
});

test('the name field shows the server texts while typing and on submit', LIMIT, async () => {
  run.phase = 'http-errors';
  const { page } = A;
  const field = page.getByLabel('Choose a name');
  const error = page.locator('#name-error');
  await field.pressSequentially('bad name');
  assert.equal(await error.textContent(), CHARS_TEXT);
  await field.press('Enter');
  await eventually('400 text after submit', async () => (await error.textContent()) === CHARS_TEXT);

  await field.fill('x'.repeat(NAME_MAX + 4));
  await field.press('Enter');
  const tooLong = `Username too long (${NAME_MAX + 4} out of ${NAME_MAX} characters maximum)`;
  await eventually('413 text', async () => (await error.textContent()) === tooLong);
  await field.press('x');
  assert.equal(await error.textContent(),
    `Username too long (${NAME_MAX + 5} out of ${NAME_MAX} characters maximum)`);
  await shoot(A, 'a-join-error-phone', PHONE);
  await page.setViewportSize(DESKTOP);
  await field.fill('');
  assert.equal(await error.textContent(), '');
  run.phase = 'normal';
});

test('both register; a name taken by one is refused to the other with the server text', LIMIT, async () => {
  await register(A, 'alice');
  assert.equal(await A.page.locator('#zone-select').inputValue(), 'Asia/Tokyo');
  assert.equal(await A.page.locator('#compose-hint').isHidden(), true);

  run.phase = 'http-errors';
  const field = B.page.getByLabel('Choose a name');
  await field.fill('alice');
  await field.press('Enter');
  await eventually('409 text', async () =>
    (await B.page.locator('#name-error').textContent()) === 'Username already exists');
  assert.equal(await B.page.locator('#message-input').isDisabled(), true);
  run.phase = 'normal';

  await register(B, 'bob');
  assert.equal(await B.page.locator('#zone-select').inputValue(), 'Europe/Berlin');
  const status = await call('127.0.0.2', 'GET', '/username/status');
  assert.equal(status.text, '{"hasUsername":true,"username":"bob"}\n');
});

test('messages reach the other client with sender, time and line breaks', LIMIT, async () => {
  await post(A.page, 'Hello from alice\nsecond line');
  await eventually('A box cleared', async () => (await A.page.locator('#message-input').inputValue()) === '');
  const seen = await eventually('B sees the message', () => findMessage(B.page, 'Hello from alice\nsecond line'));
  assert.equal(seen.sender, 'alice');
  const box = await B.page.locator(`#messages > li[data-id="${seen.id}"] .text`).boundingBox();
  const line = await B.page.locator(`#messages > li[data-id="${seen.id}"] .sender`).boundingBox();
  assert.ok(box.height > line.height * 1.5, 'the line break is shown');

  const tricky = 'Hi alice <b>bold</b> & "quotes" \'too\' <img src=x onerror=alert(1)>';
  await post(B.page, tricky);
  const got = await eventually('A sees the markup as text', () => findMessage(A.page, tricky));
  assert.equal(got.sender, 'bob');
  assert.ok(!got.html.includes('<b>') && !got.html.includes('<img'), got.html);
  const list = await messages(A.page);
  assert.equal(list[list.length - 1].text, tricky, 'newest at the bottom');

  // Same instant, shown in each viewer's own zone.
  const onA = (await findMessage(A.page, tricky)).time;
  const onB = (await findMessage(B.page, tricky)).time;
  assert.equal(wallText(wallMs(onA) - 9 * 3600e3, 'Europe/Berlin'), onB);
});

test('presence lists both users and counts unnamed clients as guests', LIMIT, async () => {
  for (const { page } of [A, B]) {
    await eventually('both names present', async () => {
      const names = await page.locator('#users li').allTextContents();
      return names.some((n) => n.startsWith('alice')) && names.some((n) => n.startsWith('bob'));
    });
  }
  assert.match(await A.page.locator('#users li.self').textContent(), /^alice \(you\)$/);
  const relayC = await startRelay('127.0.0.3');
  const C = await openClient('C', `http://127.0.0.3:${relayC}/`, { viewport: PHONE });
  await eventually('A counts a guest', async () =>
    (await A.page.locator('#guests').textContent()) === '1 guest without a name', 10000);
  await C.context.close();
});

test('each client can delete only its own messages', LIMIT, async () => {
  const mine = await post(A.page, 'alice will delete this').then(() =>
    eventually('A sees own message', () => findMessage(A.page, 'alice will delete this')));
  assert.equal(mine.deletable, true);
  await eventually('B sees it', () => findMessage(B.page, 'alice will delete this'));
  for (const m of await messages(A.page)) assert.equal(m.deletable, m.sender === 'alice', m.text);
  for (const m of await messages(B.page)) assert.equal(m.deletable, m.sender === 'bob', m.text);

  run.phase = 'http-errors';
  const foreign = await call('127.0.0.2', 'DELETE', '/messages', { messageId: mine.id });
  assert.equal(foreign.status, 404);
  assert.equal(foreign.text, '{"error": "Message not found"}\n');

  // With the keyboard: Delete, then the confirmation.
  const item = A.page.locator(`#messages > li[data-id="${mine.id}"]`);
  await item.locator('.delete').focus();
  await A.page.keyboard.press('Enter');
  await item.getByRole('button', { name: 'Yes, delete' }).waitFor();
  await A.page.keyboard.press('Shift+Tab');
  await A.page.keyboard.press('Enter');
  for (const { page } of [A, B]) {
    await eventually(`${page === A.page ? 'A' : 'B'} no longer lists it`, async () =>
      !(await findMessage(page, 'alice will delete this')));
  }

  // A message deleted elsewhere (another window of the same client) before
  // the page noticed: the count the page polls is held at the shown value.
  await post(A.page, 'deleted twice');
  const twice = await eventually('A sees it', () => findMessage(A.page, 'deleted twice'));
  const shown = (await messages(A.page)).length;
  await A.page.route('**/messages/length', (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: `{"length":${shown}}\n`,
  }));
  const other = A.page.locator(`#messages > li[data-id="${twice.id}"]`);
  await other.locator('.delete').click();
  assert.equal((await call('127.0.0.1', 'DELETE', '/messages', { messageId: twice.id })).status, 200);
  await other.getByRole('button', { name: 'Yes, delete' }).click();
  await eventually('notice shown', async () =>
    (await A.page.locator('#notice-text').textContent()) === 'Message not found' &&
    await A.page.locator('#notice').isVisible());
  await A.page.unroute('**/messages/length');
  await eventually('A drops it', async () => !(await findMessage(A.page, 'deleted twice')));
  await A.page.getByRole('button', { name: 'Dismiss notice' }).click();
  run.phase = 'normal';
});

test('changing the zone shifts the shown times', LIMIT, async () => {
  const ref = 'Hello from alice\nsecond line';
  const before = (await findMessage(A.page, ref)).time;
  const onB = (await findMessage(B.page, ref)).time;
  await A.page.getByLabel('Time zone', { exact: true }).selectOption('Pacific/Honolulu');
  const shifted = wallText(wallMs(before) - 9 * 3600e3, 'Pacific/Honolulu');
  await eventually('A shows Honolulu times', async () => (await findMessage(A.page, ref)).time === shifted);
  assert.equal(wallMs(before) - wallMs(shifted), 19 * 3600e3);
  assert.equal((await findMessage(B.page, ref)).time, onB, 'B is unaffected');

  await A.page.reload();
  await eventually('choice kept after reload', async () =>
    (await A.page.locator('#zone-select').inputValue()) === 'Pacific/Honolulu' &&
    (await findMessage(A.page, ref))?.time === shifted);
});

test('a reader who scrolled up keeps the place and gets a new-messages marker', LIMIT, async () => {
  // Posted while both pages keep reading the list: every post must be stored.
  for (let i = 1; i <= 40; i++) {
    const started = Date.now();
    const r = await call('127.0.0.2', 'PUT', '/messages', { message: `filler ${i}` });
    assert.equal(r.status, 200, `post ${i} answered ${r.status} ${r.text.trim()}`);
    assert.ok(Date.now() - started < 2500, `post ${i} took ${Date.now() - started} ms`);
  }
  const atBottom = (page) => page.$eval('#messages', (l) => l.scrollHeight - l.scrollTop - l.clientHeight < 50);
  await eventually('A follows to the newest', async () =>
    (await findMessage(A.page, 'filler 40')) && await atBottom(A.page));
  await A.page.$eval('#messages', (l) => { l.scrollTop = 0; });
  await sleep(200);
  await post(B.page, 'are you there?');
  await eventually('marker shown', () => A.page.locator('#new-marker').isVisible());
  assert.equal(await A.page.$eval('#messages', (l) => l.scrollTop), 0, 'A keeps the place');
  assert.match(await A.page.locator('#announcer').textContent(), /bob says: are you there\?/);
  const list = await A.page.locator('#messages').boundingBox();
  const marker = await A.page.locator('#new-marker').boundingBox();
  assert.ok(marker.y >= list.y + list.height - 1, 'the marker covers no message');
  await shoot(A, 'a-new-marker-desktop', DESKTOP);
  await A.page.locator('#new-marker').click();
  await eventually('A at the newest', () => atBottom(A.page));
  assert.equal(await A.page.locator('#new-marker').isHidden(), true);
});

test('renaming shows the new name on the other client', LIMIT, async () => {
  await A.page.getByRole('button', { name: 'Change name' }).click();
  const field = A.page.getByLabel('New name');
  await field.fill('alice_2');
  await field.press('Enter');
  await eventually('A renamed', async () => (await A.page.locator('#me-name').textContent()) === 'alice_2');
  await post(B.page, 'noted');
  await eventually('B shows the new name', async () =>
    (await findMessage(B.page, 'Hello from alice\nsecond line'))?.sender === 'alice_2');
  const own = await findMessage(A.page, 'Hello from alice\nsecond line');
  assert.equal(own.deletable, true);
});

test('the page survives a server restart', LIMIT, async () => {
  run.phase = 'outage';
  await stopServer();
  for (const { page } of [A, B]) {
    await eventually('offline banner', () => page.locator('#offline').isVisible(), 8000);
  }
  await post(A.page, 'kept through the outage');
  await eventually('send error shown', async () => (await A.page.locator('#compose-error').textContent()) !== '');
  assert.equal(await A.page.locator('#message-input').inputValue(), 'kept through the outage');
  await shoot(B, 'b-offline-desktop', DESKTOP);

  await startServer();
  for (const { page } of [A, B]) {
    await eventually('banner gone', () => page.locator('#offline').isHidden(), 10000);
  }
  run.phase = 'normal';
  assert.equal(await A.page.locator('#me-name').textContent(), 'alice_2');
  assert.ok(await findMessage(B.page, 'Hello from alice\nsecond line'));
  await A.page.getByLabel('Message', { exact: true }).press('Enter');
  await eventually('kept text posted', () => findMessage(B.page, 'kept through the outage'));
  assert.equal(await A.page.locator('#message-input').inputValue(), '');
});

test('screenshots at phone and desktop widths', LIMIT, async () => {
  for (const c of [A, B]) {
    await c.page.locator('#messages').evaluate((l) => { l.scrollTop = l.scrollHeight; });
    for (const [label, size] of [['desktop', DESKTOP], ['phone', PHONE]]) {
      const file = await shoot(c, `${c.who.toLowerCase()}-${label}`, size);
      assert.ok(fs.statSync(file).size > 1000, file);
      const [wide, view] = await c.page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
      assert.ok(wide <= view, `${c.who} ${label}: page is ${wide}px wide in a ${view}px window`);
    }
  }
  // A delete confirmation, for review.
  const own = (await messages(A.page)).filter((m) => m.deletable).pop();
  await A.page.locator(`#messages > li[data-id="${own.id}"] .delete`).click();
  await shoot(A, 'a-confirm-phone', PHONE);
  await A.page.getByRole('button', { name: 'Keep' }).click();
});

test('no request left 127.0.0.x and no page logged an error', LIMIT, (t) => {
  t.diagnostic(`${run.consoleErrors.length} failed-load messages while errors were expected`);
  assert.deepEqual(run.outside, []);
  assert.deepEqual(run.pageErrors, []);
  const unexpected = run.consoleErrors.filter((e) =>
    e.phase === 'normal' || !/Failed to load resource|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET/.test(e.text));
  assert.deepEqual(unexpected, []);
});
