// What a long history and an idle page cost, measured in headless Chromium
// and printed (never asserted on time): how soon the newest message is in
// view after a reload, what an update touches, and the requests and bytes of
// a page that sits open. Run with `node --test cost.test.mjs`.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  Run, DESKTOP, PHONE, eventually, sleep, setHidden, shoot, median, checkAxe,
} from './harness.mjs';

const run = new Run();
const LIMIT = { timeout: 150 * 1000 };
const FILLER = '127.0.0.9';
const filler = (i) => (i % 7 === 3
  ? `message ${i}: a longer one, to see how the bubbles wrap when the text runs over more than one line of the list, as real chat does`
  : `message ${i} lorem ipsum`);
let stored = 0;

before(async () => {
  await run.open();
  await run.fill(FILLER, 'filler', 2000, filler);
  stored = 2000;
});
after(() => run.close());

// Opens the page afresh and reads, from the page's own performance entries,
// when the newest message was painted and when the whole history was built.
async function loadOnce(size) {
  const c = await run.openClient('H', `http://127.0.0.1:${run.port}/`, { viewport: size }, { go: false });
  await c.page.goto(c.base);
  const f = await c.page.evaluate(async () => {
    const mark = (name) => new Promise((resolve) => {
      const look = () => {
        const e = performance.getEntriesByName(name)[0];
        if (e) resolve(e.startTime); else setTimeout(look, 20);
      };
      look();
    });
    const painted = new Promise((resolve) => {
      new PerformanceObserver((l) => {
        const e = l.getEntries().find((x) => x.identifier === 'newest');
        if (e) resolve(e.renderTime || e.loadTime);
      }).observe({ type: 'element', buffered: true });
      setTimeout(() => resolve(null), 5000);
    });
    const shown = await mark('parley-newest-shown');
    const paint = await painted;
    const built = await mark('parley-history-built');
    const list = document.getElementById('messages').getBoundingClientRect();
    const items = document.querySelectorAll('#messages > li.msg');
    const last = items[items.length - 1].getBoundingClientRect();
    return {
      shown, paint, built, count: items.length,
      inView: last.top >= list.top && last.bottom <= list.bottom + 1,
    };
  });
  await c.context.close();
  return f;
}

async function measureLoad(t, total) {
  const runs = [];
  for (let i = 0; i < 3; i++) runs.push(await loadOnce(DESKTOP));
  for (const r of runs) {
    assert.equal(r.count, total, 'every message is in the list');
    assert.ok(r.inView, 'the newest message is in view');
  }
  const ms = (xs) => xs.map((x) => Math.round(x)).join(', ');
  const newest = runs.map((r) => r.paint ?? r.shown);
  const line = `${total} messages: newest message painted in view ${Math.round(median(newest))} ms ` +
    `after navigation (median of 3: ${ms(newest)}; goal ${total <= 2000 ? 250 : 1000} ms; ` +
    `the page's own mark right after that frame: ${Math.round(median(runs.map((r) => r.shown)))} ms); ` +
    `whole history built after ${Math.round(median(runs.map((r) => r.built)))} ms`;
  t.diagnostic(line);
  process.stdout.write(`# ${line}\n`);
}

test('2,000 messages: the newest is in view soon after a reload, the rest follows', LIMIT, async (t) => {
  await measureLoad(t, 2000);
});

test('a new message touches only its own item and keeps the reader\'s place and focus', LIMIT, async () => {
  const c = await run.openClient('U', `http://127.0.0.1:${run.port}/`, { viewport: DESKTOP, colorScheme: 'light' });
  const { page } = c;
  await eventually('history built', () => page.evaluate(() => performance.getEntriesByName('parley-history-built').length > 0), 15000);
  await shoot(c, 'long-history-desktop-light', DESKTOP);
  // Read from the middle, with the keyboard on one message.
  await page.$eval('#messages', (l) => { l.scrollTop = l.scrollHeight / 2; });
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
        } else if (!r.target.closest || !r.target.closest('li.msg') || r.target.closest('li.msg').dataset.id !== window.__newId) {
          window.__changes.other += 1;
        }
      }
    }).observe(l, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['class'] });
    return { id: li.dataset.id, top: l.scrollTop };
  });
  assert.equal((await run.call(FILLER, 'PUT', '/messages', { message: 'a new one at the end' })).status, 200);
  stored += 1;
  await eventually('new message listed', () => page.$eval('#messages > li.msg:last-child .text', (p) => p.textContent === 'a new one at the end'));
  await eventually('marker shown', () => page.locator('#new-marker').isVisible());
  const after = await page.evaluate(() => ({
    focused: document.activeElement.__marked === true,
    top: document.getElementById('messages').scrollTop,
    changes: window.__changes,
  }));
  assert.equal(after.focused, true, 'focus stays on the same message element');
  assert.ok(Math.abs(after.top - target.top) <= 1, `scroll position kept (${target.top} -> ${after.top})`);
  assert.deepEqual(after.changes.added, ['msg cont'], 'only the new item is added');
  assert.equal(after.changes.removed, 0);
  assert.equal(after.changes.other, 0, 'no other item changes');
  await c.context.close();
});

test('an idle page: requests and bytes while visible and while hidden; presence kept', LIMIT, async (t) => {
  const relay = await run.startRelay('127.0.0.4');
  const c = await run.openClient('D', `http://127.0.0.4:${relay.port}/`, { viewport: DESKTOP, colorScheme: 'dark' });
  const { page } = c;
  await page.getByLabel('Choose a name').fill('idle_user');
  await page.getByLabel('Choose a name').press('Enter');
  await eventually('joined', () => page.locator('#message-input').isEnabled());
  await eventually('history built', () => page.evaluate(() => performance.getEntriesByName('parley-history-built').length > 0), 15000);
  await sleep(1500);
  const requests = [];
  page.on('request', (r) => requests.push({ at: Date.now(), what: `${r.method()} ${new URL(r.url()).pathname}` }));
  await page.evaluate(() => {
    window.__mutations = 0;
    const count = () => { window.__mutations += 1; };
    new MutationObserver(count).observe(document.getElementById('messages'), { childList: true, subtree: true, characterData: true, attributes: true });
    new MutationObserver(count).observe(document.getElementById('announcer'), { childList: true, subtree: true, characterData: true });
  });

  const measure = async (label, seconds) => {
    const from = requests.length;
    const up = relay.up;
    const down = relay.down;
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
    for (const r of seen) kinds[r.what] = (kinds[r.what] || 0) + 1;
    const line = `idle ${label}, 2,000 messages: ${(seen.length / secs).toFixed(2)} requests/s, ` +
      `${((relay.up - up + relay.down - down) / secs / 1024).toFixed(2)} KiB/s ` +
      `(${((relay.up - up) / secs / 1024).toFixed(2)} up, ${((relay.down - down) / secs / 1024).toFixed(2)} down) over ` +
      `${secs.toFixed(0)} s; ${Object.entries(kinds).map(([k, n]) => `${k} x${n}`).join(', ')}`;
    t.diagnostic(line);
    process.stdout.write(`# ${line}\n`);
    return { kinds, present, rate: seen.length / secs };
  };

  const visible = await measure('visible', 21);
  assert.ok(visible.kinds['GET /messages'] >= 1, 'the whole list is fetched now and then');
  assert.ok(visible.present.every(Boolean), 'present throughout');
  assert.equal(await page.evaluate(() => window.__mutations), 0, 'polls that find nothing new change nothing and announce nothing');

  await setHidden(page, true);
  await sleep(1000);
  const hidden = await measure('hidden', 21);
  assert.ok(hidden.rate < visible.rate, 'a hidden tab polls less');
  assert.ok(hidden.present.every(Boolean), 'still present while hidden');
  await setHidden(page, false);
  await c.context.close();
  const line = `list fetch: ${(relay.down / 1024).toFixed(0)} KiB down through the relay in total`;
  t.diagnostic(line);
});

test('20,000 messages: the newest is in view soon after a reload', LIMIT, async (t) => {
  await run.fill(FILLER, null, 20000 - stored, (i) => filler(i + stored));
  await measureLoad(t, 20000);
  const c = await run.openClient('L', `http://127.0.0.1:${run.port}/`, { viewport: PHONE, colorScheme: 'dark' });
  await eventually('history built', () => c.page.evaluate(() => performance.getEntriesByName('parley-history-built').length > 0), 20000);
  await shoot(c, 'long-history-phone-dark', PHONE);
  await c.context.close();
});

test('no request left 127.0.0.x and no page logged an error', () => run.checkClean());
