// The chat server behind nginx, end to end. Debian's nginx runs the example
// configuration deploy/nginx/parley.conf on loopback ports, with a
// certificate made for the run, in front of a Parley server that trusts
// 127.0.0.1. Shows that clients from 127.0.0.2 and 127.0.0.3 are two users,
// that a client's own X-Forwarded-For cannot make it another user, that
// gzip replies pass through byte for byte, that the connections to the
// server are kept alive, and that the chat page shows its offline banner
// and recovers when the server behind the proxy restarts.
// Run with plain node: `node proxy.test.mjs`.
//
// Settings, all optional:
//   PARLEY_SERVER       server binary (default: <repo>/build/parley)
//   PARLEY_CHROMIUM     Chromium binary (default: `chromium` on PATH)
//   PARLEY_SCREENSHOTS  screenshot directory (default: <repo>/build/screenshots)
//   PARLEY_NGINX        nginx binary (default: `nginx` on PATH, or /usr/sbin/nginx)

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';
import {
  CHROMIUM_FLAGS, eventually, findOnPath, repo, serverBin, shotDir, sleep,
} from './harness.mjs';

const LIMIT = { timeout: 90 * 1000 };  // per test
const A = '127.0.0.2';
const B = '127.0.0.3';

// Everything the run started, for the clean-up.
const run = {
  tmp: fs.mkdtempSync(path.join(os.tmpdir(), 'parley-proxy-')),
  serverPort: 0,
  tlsPort: 0,
  httpPort: 0,
  server: null,
  serverLog: '',
  nginx: null,
  nginxLog: '',
  browser: null,
  pageErrors: [],
  outside: [],
};
const file = (name) => path.join(run.tmp, name);

function killAll() {
  for (const child of [run.server, run.nginx]) {
    if (child && child.exitCode === null && child.signalCode === null) {
      try { process.kill(child.pid, 'SIGKILL'); } catch { /* already gone */ }
    }
  }
}
const watchdog = setTimeout(() => {
  process.stdout.write('proxy tests: overall time limit reached\n');
  killAll();
  process.exit(1);
}, 6 * 60 * 1000);
watchdog.unref();
process.on('exit', killAll);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => { killAll(); process.exit(1); });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// One exchange from the loopback address `from`, through the proxy (HTTPS,
// the run's certificate verified) or straight to the server. The body comes
// back as raw bytes: nothing is decompressed.
function request(route, from, method, urlPath, { body, headers = {}, agent } = {}) {
  const data = body === undefined ? undefined : JSON.stringify(body);
  const options = {
    host: '127.0.0.1', localAddress: from, method, path: urlPath, timeout: 15000,
    headers: {
      ...headers,
      ...(data ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {}),
    },
    agent: agent || false,
  };
  const proxied = route === 'proxy';
  if (proxied) Object.assign(options, { port: run.tlsPort, ca: run.cert, servername: 'chat.example.org' });
  else options.port = run.serverPort;
  return new Promise((resolve, reject) => {
    const req = (proxied ? https : http).request(options, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const raw = Buffer.concat(chunks);
        let json = null;
        try { json = JSON.parse(raw.toString('utf8')); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, headers: res.headers, raw, json });
      });
    });
    req.on('timeout', () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    req.end(data);
  });
}
const viaProxy = (...args) => request('proxy', ...args);
const direct = (...args) => request('direct', ...args);

const sql = (query) => execFileSync('sqlite3', [file('parley.db'), query], { encoding: 'utf8' }).trim();

function writeServerConfig() {
  const deploy = (f) => path.join(repo, 'deploy', f);
  fs.writeFileSync(file('parley.json'), JSON.stringify({
    server: { ipAddress: '127.0.0.1', port: run.serverPort, trustedProxies: ['127.0.0.1'] },
    paths: {
      databasePath: file('parley.db'),
      indexJsPath: deploy('root.js'),
      indexCssPath: deploy('root.css'),
      indexHtmlPath: deploy('index.html'),
      messagesHtmlPath: deploy('messages.html'),
    },
    options: { messageMaxAge: 0, nameMaxLength: 24 },
  }, null, 2));
}

async function startServer() {
  const end = Date.now() + 20000;
  for (;;) {
    const child = spawn(serverBin, [file('parley.json')], { cwd: run.tmp, stdio: ['ignore', 'pipe', 'pipe'] });
    let exited = false;
    child.on('exit', () => { exited = true; });
    child.on('error', () => { exited = true; });
    child.stdout.on('data', (c) => { run.serverLog += c; });
    child.stderr.on('data', (c) => { run.serverLog += `[stderr] ${c}`; });
    run.server = child;
    while (!exited && Date.now() < end) {
      if (await accepts(run.serverPort)) return;
      await sleep(20);
    }
    if (Date.now() >= end) assert.fail(`server did not start; its output:\n${run.serverLog}`);
    await sleep(200);  // the port may still be held for a moment after a restart
  }
}

async function stopChild(child, signal) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  process.kill(child.pid, signal);
  const t = setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch { /* gone */ } }, 5000);
  await gone;
  clearTimeout(t);
}

// The example configuration with its listeners moved to loopback ports, its
// upstream to the run's server and its certificate paths to the run's
// certificate. Each replaced text must occur exactly once, so that a change
// of the example shows here.
function nginxSiteConfig() {
  let text = fs.readFileSync(path.join(repo, 'deploy', 'nginx', 'parley.conf'), 'utf8');
  const edits = [
    ['    listen 80;\n', `    listen 127.0.0.1:${run.httpPort};\n`],
    ['    listen [::]:80;\n', ''],
    ['    listen 443 ssl http2;\n', `    listen 127.0.0.1:${run.tlsPort} ssl http2;\n`],
    ['    listen [::]:443 ssl http2;\n', ''],
    ['    server 127.0.0.1:8080;\n', `    server 127.0.0.1:${run.serverPort};\n`],
    ['/etc/ssl/certs/chat.example.org.pem', file('cert.pem')],
    ['/etc/ssl/private/chat.example.org.key', file('key.pem')],
  ];
  for (const [from, to] of edits) {
    assert.equal(text.split(from).length - 1, 1, `parley.conf holds ${JSON.stringify(from)} once`);
    text = text.replace(from, to);
  }
  for (const must of ['proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;',
    'keepalive 32;', 'proxy_http_version 1.1;', 'proxy_set_header Connection "";']) {
    assert.ok(text.includes(must), `parley.conf lacks ${must}`);
  }
  return text;
}

async function startNginx(nginxBin) {
  const prefix = file('nginx');
  fs.mkdirSync(prefix);
  fs.writeFileSync(path.join(prefix, 'parley.conf'), nginxSiteConfig());
  fs.writeFileSync(path.join(prefix, 'nginx.conf'), `
worker_processes 2;
pid ${prefix}/nginx.pid;
error_log ${prefix}/error.log notice;
events { worker_connections 1024; }
http {
  access_log ${prefix}/access.log;
  client_body_temp_path ${prefix}/body;
  proxy_temp_path ${prefix}/proxy;
  fastcgi_temp_path ${prefix}/fastcgi;
  uwsgi_temp_path ${prefix}/uwsgi;
  scgi_temp_path ${prefix}/scgi;
  include ${prefix}/parley.conf;
}
`);
  const child = spawn(nginxBin, ['-e', path.join(prefix, 'error.log'), '-p', prefix,
    '-c', path.join(prefix, 'nginx.conf'), '-g', 'daemon off;'], { stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (c) => { run.nginxLog += c; });
  child.stderr.on('data', (c) => { run.nginxLog += c; });
  run.nginx = child;
  const end = Date.now() + 15000;
  while (!(await accepts(run.tlsPort))) {
    if (child.exitCode !== null || Date.now() > end) {
      const log = fs.existsSync(path.join(prefix, 'error.log')) ? fs.readFileSync(path.join(prefix, 'error.log'), 'utf8') : '';
      assert.fail(`nginx did not start: ${run.nginxLog}${log}`);
    }
    await sleep(20);
  }
}

// TCP connections with one end on the server's port, from /proc/net/tcp:
// nginx's connections to the server (and the tests' own). Both ends of a
// loopback connection are listed; a connection is keyed by its two
// addresses and maps to the states of its ends ("01" established, "06"
// time-wait).
function upstreamConnections() {
  const hex = run.serverPort.toString(16).toUpperCase().padStart(4, '0');
  const connections = new Map();
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length < 4 || f[2] === '00000000:0000') continue;
    if (!f[1].endsWith(`:${hex}`) && !f[2].endsWith(`:${hex}`)) continue;
    const key = [f[1], f[2]].sort().join('-');
    if (!connections.has(key)) connections.set(key, new Set());
    connections.get(key).add(f[3]);
  }
  return connections;
}

before(async () => {
  const nginxBin = process.env.PARLEY_NGINX || findOnPath('nginx');
  assert.ok(nginxBin, 'no nginx on PATH nor in /usr/sbin (Debian package nginx; scripts/setup.sh installs it)');
  assert.ok(fs.existsSync(serverBin), `server binary not found: ${serverBin}`);
  fs.mkdirSync(shotDir, { recursive: true });
  fs.chmodSync(run.tmp, 0o755);  // nginx's workers do not run as root
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '2', '-subj', '/CN=chat.example.org',
    '-addext', 'subjectAltName=DNS:chat.example.org,IP:127.0.0.1',
    '-keyout', file('key.pem'), '-out', file('cert.pem')], { stdio: 'ignore' });
  run.cert = fs.readFileSync(file('cert.pem'));
  run.serverPort = await freePort();
  run.tlsPort = await freePort();
  run.httpPort = await freePort();
  writeServerConfig();
  await startServer();
  await startNginx(nginxBin);
});

after(async () => {
  try { if (run.browser) await run.browser.close(); } catch { /* already closed */ }
  await stopChild(run.nginx, 'SIGTERM');
  await stopChild(run.server, 'SIGTERM');
  killAll();
  if (process.exitCode) {
    process.stdout.write(`server output:\n${run.serverLog}`);
    const log = path.join(run.tmp, 'nginx', 'error.log');
    if (fs.existsSync(log)) process.stdout.write(`nginx error log:\n${fs.readFileSync(log, 'utf8')}`);
  }
  fs.rmSync(run.tmp, { recursive: true, force: true });
});

test('plain HTTP is redirected to HTTPS', LIMIT, async () => {
  const r = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: run.httpPort, path: '/users?x=1', localAddress: A,
      headers: { Host: 'chat.example.org' } }, (res) => { res.resume(); resolve(res); }).on('error', reject);
  });
  assert.equal(r.statusCode, 301);
  assert.equal(r.headers.location, 'https://chat.example.org/users?x=1');
});

test('clients from 127.0.0.2 and 127.0.0.3 through the proxy are two users', LIMIT, async () => {
  assert.equal((await viaProxy(A, 'PUT', '/username', { body: { username: 'alice' } })).status, 200);
  assert.deepEqual((await viaProxy(B, 'GET', '/username/status')).json, { hasUsername: false, username: '' });
  assert.equal((await viaProxy(B, 'PUT', '/username', { body: { username: 'bob' } })).status, 200);
  assert.equal((await viaProxy(A, 'GET', '/username/status')).json.username, 'alice');
  assert.equal((await viaProxy(B, 'GET', '/username/status')).json.username, 'bob');
  await viaProxy(B, 'GET', '/users');
  assert.deepEqual((await viaProxy(A, 'GET', '/users')).json.users.sort(), ['alice', 'bob']);
  // The server knows them by the same addresses as it would without the proxy,
  // and the proxy's own address is nobody.
  assert.equal((await direct(A, 'GET', '/username/status')).json.username, 'alice');
  assert.equal((await direct(B, 'GET', '/username/status')).json.username, 'bob');
  assert.equal((await direct('127.0.0.1', 'GET', '/username/status')).json.hasUsername, false);
  assert.deepEqual(sql('SELECT ip_address, username FROM users ORDER BY id').split('\n'),
    ['127.0.0.2|alice', '127.0.0.3|bob']);
});

test("a client's own X-Forwarded-For cannot make it another user", LIMIT, async () => {
  const own = await viaProxy(A, 'PUT', '/messages', { body: { message: "alice's own" } });
  assert.equal(own.status, 200);
  const aliceId = sql("SELECT id FROM messages WHERE content = 'alice''s own'");
  const forged = [
    ['127.0.0.2'], ['127.0.0.2, 127.0.0.1'], ['127.0.0.1'], ['127.0.0.2', '127.0.0.2'],
    ['127.0.0.2,'], [' , '], [''], ['unknown, 127.0.0.2'], ['::ffff:127.0.0.2'],
  ];
  for (const [i, value] of forged.entries()) {
    const headers = { 'X-Forwarded-For': value.length === 1 ? value[0] : value };
    const what = JSON.stringify(value);
    const status = await viaProxy(B, 'GET', '/username/status', { headers });
    assert.equal(status.json.username, 'bob', what);
    const posted = await viaProxy(B, 'PUT', '/messages', { headers, body: { message: `forged ${i}` } });
    assert.equal(posted.status, 200, what);
    assert.equal(posted.json.from, 'bob', what);
    const del = await viaProxy(B, 'DELETE', '/messages', { headers, body: { messageId: aliceId } });
    assert.equal(del.status, 404, what);
  }
  assert.equal(sql(`SELECT count(*) FROM messages WHERE id = ${aliceId}`), '1');
  assert.equal(sql("SELECT DISTINCT ip_address FROM messages WHERE content LIKE 'forged %'"), B);
  assert.equal(sql("SELECT count(*) FROM messages WHERE content LIKE 'forged %'"), String(forged.length));
  process.stdout.write(`${forged.length} forged X-Forwarded-For headers from ${B}: every one stayed bob\n`);
});

test('gzip replies pass through the proxy byte for byte', LIMIT, async () => {
  const gzip = { 'Accept-Encoding': 'gzip' };
  for (const target of ['/', '/root.js', '/root.css', '/messages', '/messages/length', '/username/status']) {
    const proxied = await viaProxy(A, 'GET', target, { headers: gzip });
    const made = await direct(A, 'GET', target, { headers: gzip });
    const plain = await direct(A, 'GET', target);
    assert.equal(proxied.status, 200, target);
    assert.equal(proxied.headers['content-encoding'], 'gzip', target);
    assert.equal(proxied.headers['content-type'], made.headers['content-type'], target);
    assert.ok(proxied.raw.equals(made.raw), `${target}: the proxy changed the gzip bytes`);
    assert.ok(zlib.gunzipSync(proxied.raw).equals(plain.raw), `${target}: decompresses to another body`);
    process.stdout.write(`${target}: ${plain.raw.length} bytes, gzip ${proxied.raw.length} bytes, ` +
      'the same bytes through the proxy\n');
  }
  const js = await viaProxy(A, 'GET', '/root.js', { headers: gzip });
  assert.ok(zlib.gunzipSync(js.raw).equals(fs.readFileSync(path.join(repo, 'deploy', 'root.js'))));
  const page = await viaProxy(A, 'GET', '/messages', { headers: gzip });
  assert.match(zlib.gunzipSync(page.raw).toString('utf8'), /alice's own|alice&#39;s own/);
});

test('the proxy keeps its connections to the server open', LIMIT, async () => {
  const before = upstreamConnections();
  const requests = 200;
  const agent = new https.Agent({ keepAlive: true, maxSockets: 4 });
  const started = Date.now();
  await Promise.all(Array.from({ length: requests }, () =>
    viaProxy(A, 'GET', '/messages/length', { agent }).then((r) => assert.equal(r.status, 200))));
  const ms = Date.now() - started;
  agent.destroy();
  const now = [...upstreamConnections()];
  const opened = now.filter(([key]) => !before.has(key)).length;
  const closed = now.filter(([key, states]) => states.has('06') && !before.get(key)?.has('06')).length;
  const open = now.filter(([, states]) => states.has('01')).length;
  process.stdout.write(`${requests} requests through the proxy on 4 client connections in ${ms} ms: ` +
    `${open} connections to the server open, ${opened} opened and ${closed} closed meanwhile\n`);
  assert.equal(closed, 0, 'connections to the server were closed');
  assert.ok(opened <= 16, `${opened} new connections for ${requests} requests`);
});

test('the page shows the offline banner and recovers when the server behind the proxy restarts',
  LIMIT, async () => {
    const executablePath = process.env.PARLEY_CHROMIUM || findOnPath('chromium');
    assert.ok(executablePath, 'no chromium on PATH and PARLEY_CHROMIUM not set');
    // Playwright adds --no-sandbox unless the sandbox is asked for; root cannot use it.
    const root = typeof process.getuid === 'function' && process.getuid() === 0;
    run.browser = await chromium.launch({
      executablePath, headless: true, chromiumSandbox: !root, args: CHROMIUM_FLAGS, timeout: 30000,
    });
    const context = await run.browser.newContext({ serviceWorkers: 'block', ignoreHTTPSErrors: true });
    context.setDefaultTimeout(10000);
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.hostname === '127.0.0.1') return route.continue();
      run.outside.push(url.href);
      return route.abort('blockedbyclient');
    });
    const page = await context.newPage();
    page.on('pageerror', (e) => run.pageErrors.push(e.message));
    await page.goto(`https://127.0.0.1:${run.tlsPort}/`, { timeout: 15000 });
    const protocol = await page.evaluate(() => performance.getEntriesByType('navigation')[0].nextHopProtocol);
    const texts = () => page.$$eval('#messages > li .text', (els) => els.map((e) => e.textContent));
    const send = async (text) => {
      const box = page.getByLabel('Message', { exact: true });
      await box.fill(text);
      await box.press('Enter');
      await eventually(`"${text}" listed`, async () => (await texts()).includes(text));
    };

    await page.getByLabel('Choose a name').fill('carol');
    await page.getByRole('button', { name: 'Join' }).click();
    await eventually('registered', async () => (await page.locator('#me-name').textContent()) === 'carol');
    // Through the proxy the page holds an event stream instead of polling.
    await eventually('the event stream open', () => page.evaluate(() => document.body.dataset.feed === 'push'));
    await send('before the restart');
    assert.equal(await page.locator('#offline').isHidden(), true);

    const accessLog = path.join(run.tmp, 'nginx', 'access.log');
    const gatewayBefore = (fs.readFileSync(accessLog, 'utf8').match(/" 502 /g) || []).length;
    const stopped = Date.now();
    await stopChild(run.server, 'SIGKILL');
    await eventually('offline banner', () => page.locator('#offline').isVisible(), 15000);
    const bannerMs = Date.now() - stopped;
    await page.screenshot({ path: path.join(shotDir, 'proxy-offline.png') });
    await sleep(3000);  // a few of the page's polls while the server is down

    const restarted = Date.now();
    await startServer();
    const up = Date.now();
    await eventually('banner gone', () => page.locator('#offline').isHidden(), 15000);
    const recoverMs = Date.now() - up;
    const gateway = (fs.readFileSync(accessLog, 'utf8').match(/" 502 /g) || []).length - gatewayBefore;

    assert.equal(await page.locator('#me-name').textContent(), 'carol');
    assert.ok((await texts()).includes('before the restart'));
    await send('after the restart');
    assert.equal(await page.evaluate(() => document.body.dataset.feed), 'push', 'the stream again, not polling');
    await page.screenshot({ path: path.join(shotDir, 'proxy-recovered.png') });
    assert.deepEqual(run.pageErrors, []);
    assert.deepEqual(run.outside, []);
    assert.ok(gateway > 0, 'nginx answered no request with 502 while the server was down');
    process.stdout.write(`page over ${protocol}: banner shown ${bannerMs} ms after the server was killed; ` +
      `server restarted in ${up - restarted} ms; banner gone ${recoverMs} ms after it listened again; ` +
      `${gateway} page requests answered 502 by nginx meanwhile\n`);
  });
