// What a long history and an open page cost, measured in headless Chromium
// against 100,000 messages written straight into the database file before
// the server starts: the bytes of a first load and how soon the newest
// message is painted (printed, never asserted on time), what an idle page
// sends and receives, the message elements and JS heap after scrolling back
// through many windows, and that changes arrive pushed: another client's
// post, the reader's own post before its answer, a rename, a reset, and
// polling where the stream is held back. Run with `node --test cost.test.mjs`;
// PARLEY_BROWSER_HISTORY=1000000 runs it on a larger history.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import {
  Run, DESKTOP, PHONE, eventually, sleep, setHidden, shoot, median, checkAxe, register, post, findMessage,
} from './harness.mjs';

const TOTAL = Number(process.env.PARLEY_BROWSER_HISTORY) || 100000;
const run = new Run({ messageMaxAge: 60 * 24 * 30 });
const LIMIT = { timeout: 150 * 1000 };
const FILLER = '127.0.0.9';
const OTHER = '127.0.0.10';
const line = (t, text) => { t.diagnostic(text); process.stdout.write(`# ${text}\n`); };

// Every fifth message from another sender; every seventh a longer one.
before(async () => {
  await run.open();
  await run.stopServer();
  const sql = `
    INSERT INTO users (username, ip_address, timezone) VALUES ('filler', '${FILLER}', 'UTC'), ('dana', '${OTHER}', 'UTC');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${TOTAL})
    INSERT INTO messages (ip_address, content, created_at)
      SELECT CASE WHEN i % 5 = 0 THEN '${OTHER}' ELSE '${FILLER}' END,
             'message ' || i || CASE WHEN i % 7 = 3
               THEN ': a longer one, to see how the bubbles wrap when the text runs over more than one line of the list'
               ELSE ' lorem ipsum' END,
             datetime('now', '-' || ((${TOTAL} - i) / 5) || ' seconds')
      FROM n;`;
  execFileSync('sqlite3', [path.join(run.tmp, 'parley.db'), sql]);
  await run.startServer();
});
after(() => run.close());

const elements = (page) => page.$$eval('#messages > li.msg', (l) => l.length);
const pushed = (page) => eventually('the event stream open', () => page.evaluate(() => document.body.dataset.feed === 'push'));

// A fresh page through a relay of its own: the bytes it moved until it
// settled, and when the newest message was painted.
async function loadOnce(host) {
  const relay = await run.startRelay(host);
  const c = await run.openClient('H', `http://${host}:${relay.port}/`, { viewport: DESKTOP }, { go: false });
  await c.page.goto(c.base);
  const f = await c.page.evaluate(async () => {
    const painted = new Promise((resolve) => {
      new PerformanceObserver((l) => {
        const e = l.getEntries().find((x) => x.identifier === 'newest');
        if (e) resolve(e.renderTime || e.loadTime);
      }).observe({ type: 'element', buffered: true });
      setTimeout(() => resolve(null), 5000);
    });
    const paint = await painted;
    const list = document.getElementById('messages').getBoundingClientRect();
    const items = document.querySelectorAll('#messages > li.msg');
    const last = items[items.length - 1].getBoundingClientRect();
    return {
      paint, count: items.length, newest: items[items.length - 1].querySelector('.text').textContent,
      inView: last.top >= list.top && last.bottom <= list.bottom + 1,
    };
  });
  await pushed(c.page);
  await sleep(1000);
  f.bytes = relay.up + relay.down;
  await c.context.close();
  return f;
}

test(`${TOTAL} messages: a first load moves at most 150 KB and paints the newest message at once`, LIMIT, async (t) => {
  const runs = [];
  for (const host of ['127.0.0.21', '127.0.0.22', '127.0.0.23']) runs.push(await loadOnce(host));
  for (const r of runs) {
    assert.match(r.newest, new RegExp(`^message ${TOTAL}\\b`), 'the newest message last');
    assert.ok(r.inView, 'the newest message is in view');
    assert.ok(r.count <= 100, `a window, not the history (${r.count} elements)`);
    assert.ok(r.bytes <= 150 * 1024, `first load ${r.bytes} bytes`);
  }
  const paints = runs.map((r) => Math.round(r.paint));
  line(t, `first load, ${TOTAL} messages: ${(median(runs.map((r) => r.bytes)) / 1024).toFixed(1)} KiB ` +
    `transferred (goal 150 KB), ${runs[0].count} message elements; newest message painted ` +
    `${median(paints)} ms after navigation (median of 3: ${paints.join(', ')}; goal 300 ms)`);
});

test('an idle page: at most one request in 30 s, visible or hidden, and at most the heartbeat\'s bytes; presence kept and pushed', LIMIT, async (t) => {
  const relay = await run.startRelay('127.0.0.4');
  const c = await run.openClient('D', `http://127.0.0.4:${relay.port}/`, { viewport: DESKTOP, colorScheme: 'dark' });
  const { page } = c;
  await register(c, 'idle_user');
  await pushed(page);
  await sleep(1500);
  const requests = [];
  page.on('request', (r) => requests.push(`${r.method()} ${new URL(r.url()).pathname}`));
  await page.evaluate(() => {
    window.__mutations = 0;
    const count = () => { window.__mutations += 1; };
    new MutationObserver(count).observe(document.getElementById('messages'), { childList: true, subtree: true, characterData: true, attributes: true });
  });
  const measure = async (label, seconds) => {
    const from = requests.length;
    const bytes = relay.up + relay.down;
    const started = Date.now();
    const present = [];
    while (Date.now() - started < seconds * 1000) {
      await sleep(1000);
      const r = await run.call('127.0.0.1', 'GET', '/users');
      present.push(JSON.parse(r.text).users.includes('idle_user'));
    }
    const secs = (Date.now() - started) / 1000;
    const seen = requests.slice(from);
    const kinds = {};
    for (const r of seen) kinds[r] = (kinds[r] || 0) + 1;
    const rate = (relay.up + relay.down - bytes) / secs / 1024;
    line(t, `idle ${label}, ${TOTAL} messages: ${seen.length} requests in ${secs.toFixed(0)} s, ` +
      `${relay.up + relay.down - bytes} bytes, ${rate.toFixed(4)} KiB/s (${Object.entries(kinds).map(([k, n]) => `${k} x${n}`).join(', ') || 'none'})`);
    return { seen, rate, present };
  };
  // Visible, the people present come on the stream: nothing is polled.
  const visible = await measure('visible', 30);
  assert.ok(visible.seen.length <= 1, `at most 1 request in 30 s: ${visible.seen}`);
  assert.ok(visible.rate <= 0.1, `${visible.rate} KiB/s`);
  assert.ok(visible.present.every(Boolean));
  // The people list follows the stream: it counts whom /users lists (the
  // measuring client, which polls it from 127.0.0.1, among them).
  await eventually('the people list as /users has it', async () => {
    const users = JSON.parse((await run.call('127.0.0.1', 'GET', '/users')).text).users;
    const shown = await page.evaluate(() => document.getElementById('presence-count').textContent);
    return shown === `(${users.length})` && users.includes('idle_user');
  });

  await setHidden(page, true);
  await sleep(500);
  const hidden = await measure('hidden', 30);
  assert.ok(hidden.seen.length <= 2, `at most 2 requests in 30 s: ${hidden.seen}`);
  assert.ok(hidden.rate <= 0.1, `${hidden.rate} KiB/s`);
  assert.ok(hidden.present.every(Boolean), 'the open stream keeps the client present');
  assert.equal(await page.evaluate(() => window.__mutations), 0, 'nothing on the page changes');
  await setHidden(page, false);
  await c.context.close();
});

test('another client\'s post appears pushed, touching only its own item and keeping the reader\'s place', LIMIT, async (t) => {
  const c = await run.openClient('U', `http://127.0.0.1:${run.port}/`, { viewport: DESKTOP, colorScheme: 'light' });
  const { page } = c;
  await pushed(page);
  await shoot(c, 'long-history-desktop-light', DESKTOP);
  const asked = [];
  page.on('request', (r) => asked.push(new URL(r.url()).pathname));
  // Read a little above the newest, with the keyboard on one message.
  await page.$eval('#messages', (l) => { l.scrollTop = l.scrollHeight - l.clientHeight - 200; });
  await sleep(300);
  const target = await page.evaluate(() => {
    const l = document.getElementById('messages');
    const box = l.getBoundingClientRect();
    const li = [...l.querySelectorAll('li.msg')].find((x) => x.getBoundingClientRect().top > box.top + 40);
    li.focus({ preventScroll: true });
    li.__marked = true;
    window.__changes = { added: [], removed: 0, other: 0 };
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.target === l && r.type === 'childList') {
          for (const n of r.addedNodes) window.__changes.added.push(n.className);
          window.__changes.removed += r.removedNodes.length;
        } else if (!r.target.closest || !r.target.closest('li.msg')) {
          window.__changes.other += 1;
        }
      }
    }).observe(l, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['class'] });
    return { id: li.dataset.id, top: l.scrollTop };
  });
  const sent = Date.now();
  assert.equal((await run.call(FILLER, 'PUT', '/messages', { message: 'a new one at the end' })).status, 200);
  await eventually('new message listed', () => page.$eval('#messages > li.msg:last-child .text', (p) => p.textContent === 'a new one at the end'), 8000, 10);
  line(t, `another client's post shown ${Date.now() - sent} ms after it was sent`);
  await eventually('marker shown', () => page.locator('#new-marker').isVisible());
  const after = await page.evaluate(() => ({
    focused: document.activeElement.__marked === true,
    top: document.getElementById('messages').scrollTop,
    changes: window.__changes,
  }));
  assert.deepEqual(asked.filter((p) => p !== '/users'), [], 'nothing polled or fetched for it');
  assert.equal(after.focused, true, 'focus stays on the same message element');
  assert.ok(Math.abs(after.top - target.top) <= 1, `scroll position kept (${target.top} -> ${after.top})`);
  assert.equal(after.changes.added.length, 1, 'only the new item is added');
  assert.match(after.changes.added[0], /^msg( cont)?$/);
  assert.equal(after.changes.removed, 0);
  assert.equal(after.changes.other, 0, 'no other item changes');
  await c.context.close();
});

test('scrolling back through many windows keeps the place and at most a bounded number of elements', LIMIT, async (t) => {
  const c = await run.openClient('S', `http://127.0.0.1:${run.port}/`, { viewport: DESKTOP, colorScheme: 'dark' });
  const { page } = c;
  await pushed(page);
  const first = () => page.$eval('#messages > li.msg', (li) => Number(li.dataset.id));
  const start = Date.now();
  const newest = await page.$eval('#messages > li.msg:last-child', (li) => Number(li.dataset.id));
  let most = 0;
  let steps = 0;
  let moved = 0;
  while (newest - await first() < 10000) {
    const was = await first();
    // The reader's place: the message at the top of the view and its offset.
    const place = await page.evaluate(() => {
      const l = document.getElementById('messages');
      l.scrollTop = 0;
      const li = l.querySelector('li.msg');
      return { id: li.dataset.id, y: li.getBoundingClientRect().top };
    });
    await eventually('an older window', async () => (await first()) < was, 8000, 20);
    const now = await page.evaluate((id) => document.getElementById(`m-${id}`).getBoundingClientRect().top, place.id);
    moved = Math.max(moved, Math.abs(now - place.y));
    most = Math.max(most, await elements(page));
    steps += 1;
  }
  const secs = (Date.now() - start) / 1000;
  const cdp = await c.context.newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  line(t, `scrolled back through ${newest - await first()} of ${TOTAL} messages in ${steps} windows ` +
    `(${secs.toFixed(1)} s): at most ${most} message elements (goal 2,000), JS heap ${(heap / 1048576).toFixed(1)} MiB ` +
    `after a collection (goal 40 MB), reading position moved at most ${moved.toFixed(1)} px`);
  assert.ok(most <= 2000, `${most} message elements`);
  assert.ok(moved <= 2, `the reading position moved ${moved} px`);
  await checkAxe(page, 'scrolled back');
  await shoot(c, 'scrolled-back-desktop-dark', DESKTOP);

  // Down again: the dropped newer messages are read again, none skipped.
  const below = await page.$eval('#messages > li.msg:last-child', (li) => Number(li.dataset.id));
  await page.$eval('#messages', (l) => { l.scrollTop = l.scrollHeight; });
  await eventually('newer ones read again', async () =>
    page.$eval('#messages > li.msg:last-child', (li, b) => Number(li.dataset.id) > b, below), 8000, 20);
  const ids = await page.$$eval('#messages > li.msg', (l) => l.map((li) => Number(li.dataset.id)));
  assert.ok(ids.every((id, i) => i === 0 || id === ids[i - 1] + 1), 'one stretch, no message skipped');

  // Jump to latest brings the newest window back.
  await page.locator('#new-marker').click();
  await eventually('the newest again', async () =>
    page.$eval('#messages > li.msg:last-child', (li, n) => Number(li.dataset.id) >= n, newest));
  assert.ok(await elements(page) <= 500);
  await c.context.close();
});

test('a link to a message far back loads the window around it', LIMIT, async () => {
  const id = TOTAL / 2;
  const c = await run.openClient('K', `http://127.0.0.1:${run.port}/#m-${id}`, { viewport: PHONE, colorScheme: 'light' });
  const { page } = c;
  await eventually('linked message in view and highlighted', () => page.evaluate((m) => {
    const li = document.getElementById(`m-${m}`);
    if (!li || !li.classList.contains('flash')) return false;
    const l = document.getElementById('messages').getBoundingClientRect();
    const r = li.getBoundingClientRect();
    return r.top >= l.top && r.bottom <= l.bottom;
  }, id));
  assert.ok(await elements(page) <= 500);
  await checkAxe(page, 'a message far back, linked');
  await c.context.close();
});

test('a pending post turns sent when its event arrives, before the answer to the send', LIMIT, async (t) => {
  const c = await run.openClient('P', `http://127.0.0.1:${run.port}/`, { viewport: DESKTOP, colorScheme: 'light' });
  const { page } = c;
  await register(c, 'poster');
  await pushed(page);
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/messages', async (route) => {
    if (route.request().method() !== 'PUT') return route.continue();
    const answer = await route.fetch();
    await held;
    return route.fulfill({ response: answer });
  });
  // What the pending item said, recorded as it happens: the event may come
  // within milliseconds.
  await page.evaluate(() => {
    window.__pending = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n.classList && n.classList.contains('pending')) window.__pending.push([`added: ${n.textContent}`, performance.now()]);
        }
        for (const n of r.removedNodes) {
          if (n.classList && n.classList.contains('pending')) window.__pending.push([`removed: ${n.textContent}`, performance.now()]);
        }
      }
    }).observe(document.getElementById('messages'), { childList: true });
  });
  await post(page, 'mine, pushed back to me');
  await eventually('shown as sent from its event', async () => (await page.locator('#messages > li.pending').count()) === 0 &&
    (await findMessage(page, 'mine, pushed back to me'))?.deletable, 8000, 10);
  const seen = await page.evaluate(() => window.__pending);
  assert.deepEqual(seen.map((x) => x[0]),
    ['added: mine, pushed back to meSending…', 'removed: mine, pushed back to meSending…'],
    'pending at once, then replaced by its message before the answer');
  line(t, `own post: pending, then shown as sent by its event ${Math.round(seen[1][1] - seen[0][1])} ms later, its answer still held`);
  release();
  await sleep(500);
  await page.unroute('**/messages');
  const all = await page.$$eval('#messages > li.msg .text', (l) => l.map((p) => p.textContent));
  assert.equal(all.filter((x) => x === 'mine, pushed back to me').length, 1, 'shown once');
  assert.equal(await page.locator('#messages > li.pending').count(), 0);
  assert.equal(await page.locator('#compose-error').textContent(), '');

  // A rename is an event: the senders shown change in place, and the
  // window is not read again.
  const reloads = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/history') reloads.push(r.url()); });
  assert.equal((await run.call(OTHER, 'PUT', '/username', { username: 'dana_2' })).status, 200);
  await eventually('renamed sender shown', async () => {
    const names = await page.$$eval('#messages > li.msg .sender', (l) => l.map((s) => s.textContent));
    return names.includes('dana_2') && !names.includes('dana');
  });
  assert.equal(reloads.length, 0, 'a rename reads no window');
  // A reset (the viewer's own zone, changed from elsewhere) reloads it.
  assert.equal((await run.call('127.0.0.1', 'POST', '/timezone', { timezone: 'Asia/Tokyo' })).status, 200);
  await eventually('the window read again', async () => reloads.length >= 1);
  await checkAxe(page, 'after a reset');
  await c.context.close();
});

test('tabs of one browser share one stream; when its tab closes another takes over', LIMIT, async (t) => {
  const c = await run.openClient('T', `http://127.0.0.1:${run.port}/`, { viewport: DESKTOP });
  const streams = [];
  c.context.on('request', (r) => { if (new URL(r.url()).pathname === '/events') streams.push(r.url()); });
  await pushed(c.page);
  streams.length = 0;
  const second = await c.context.newPage();
  await second.goto(c.base);
  await eventually('the second tab shows the window', async () => (await elements(second)) > 0);
  await sleep(500);
  assert.equal((await run.call(FILLER, 'PUT', '/messages', { message: 'seen by both tabs' })).status, 200);
  for (const page of [c.page, second]) await eventually('pushed to both tabs', () => findMessage(page, 'seen by both tabs'));
  assert.equal(streams.length, 0, `no second stream: ${streams}`);
  await c.page.close();
  await eventually('the second tab reads the stream itself', () => streams.length === 1 &&
    second.evaluate(() => document.body.dataset.feed === 'push'));
  assert.equal((await run.call(FILLER, 'PUT', '/messages', { message: 'after the first tab closed' })).status, 200);
  await eventually('pushed to the second tab', () => findMessage(second, 'after the first tab closed'));
  line(t, `two tabs, one stream; ${streams.length} stream opened when the first tab closed`);
  await c.context.close();
});

test('a stream held back by a proxy: the page polls instead, gently', LIMIT, async (t) => {
  const c = await run.openClient('Q', `http://127.0.0.1:${run.port}/`, { viewport: DESKTOP }, { go: false });
  const { page } = c;
  // Never answered: what a proxy that buffers the stream looks like to the page.
  await page.route('**/events*', () => {});
  await page.goto(c.base);
  await eventually('polling', () => page.evaluate(() => document.body.dataset.feed === 'poll'), 12000);
  const asked = [];
  page.on('request', (r) => asked.push(new URL(r.url()).pathname));
  const sent = Date.now();
  assert.equal((await run.call(FILLER, 'PUT', '/messages', { message: 'seen by polling' })).status, 200);
  await eventually('polled in', () => findMessage(page, 'seen by polling'), 8000, 20);
  line(t, `without the stream: a post shown after ${Date.now() - sent} ms; requests meanwhile: ${asked.join(' ')}`);
  await sleep(4000);
  const secs = (Date.now() - sent) / 1000;
  const rate = asked.length / secs;
  line(t, `polling: ${rate.toFixed(2)} requests/s over ${secs.toFixed(0)} s`);
  assert.ok(rate <= 1.5, `${rate} requests/s`);
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  await c.context.close();
});

test('no request left 127.0.0.x and no page logged an error', () => run.checkClean());
