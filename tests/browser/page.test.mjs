// Real-browser tests of what the chat page does as the chats people use do:
// sending while a send is under way, guests' times, message actions,
// formatting, replies, finding one's place, mentions, the theme and emoji.
// Each test says what a user sees; axe-core checks every state reached.
// Run with `node --test page.test.mjs`; settings are in harness.mjs.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  Run, DESKTOP, PHONE, eventually, sleep, setHidden, messages, findMessage, shoot, checkAxe,
  register, post, wallMs, wallText, clickOnHover,
} from './harness.mjs';

const LIMIT = { timeout: 60 * 1000 };
const NAME_MAX = 12;
const run = new Run({ nameMaxLength: NAME_MAX });

let A;  // ann: light, desktop, London, en-GB
let B;  // ben: dark, desktop, New York, en-US
let requestsA = [];

before(async () => {
  await run.open();
  const relayB = await run.startRelay('127.0.0.2');
  A = await run.openClient('A', `http://127.0.0.1:${run.port}/`,
    { viewport: DESKTOP, timezoneId: 'Europe/London', colorScheme: 'light', locale: 'en-GB' }, { go: false });
  A.page.on('request', (r) => requestsA.push(`${r.method()} ${new URL(r.url()).pathname}`));
  await A.page.goto(A.base);
  B = await run.openClient('B', `http://127.0.0.2:${relayB.port}/`,
    { viewport: DESKTOP, timezoneId: 'America/New_York', colorScheme: 'dark', locale: 'en-US' });
});
after(() => run.close());

const box = (page) => page.getByLabel('Message', { exact: true });
const item = (page, id) => page.locator(`#messages > li[data-id="${id}"]`);

async function axeBoth(client, label) {
  const size = client.page.viewportSize();
  await checkAxe(client.page, `${client.who} ${label} desktop`);
  await client.page.setViewportSize(PHONE);
  await checkAxe(client.page, `${client.who} ${label} phone`);
  await client.page.setViewportSize(size);
}

test('a guest learns the name limit without a refused request, sees one join instruction', LIMIT, async () => {
  const { page } = A;
  await eventually('limit stated', async () => (await page.locator('#name-help').textContent()) ===
    `Up to ${NAME_MAX} characters: letters A–Z and a–z, digits and underscores.`);
  await page.getByLabel('Choose a name').focus();
  await sleep(300);
  assert.ok(requestsA.includes('GET /username/limits'), requestsA.join(', '));
  assert.ok(!requestsA.some((r) => r.startsWith('PUT ')), `no name was sent: ${requestsA.join(', ')}`);
  const visible = await page.evaluate(() => document.querySelector('.chat').innerText);
  assert.equal(visible.match(/choose a name|join/gi).length, 2, `label and placeholder only: ${visible}`);
  assert.equal(await page.locator('#send-button').isDisabled(), true);
});

test('guests see times in the browser\'s zone, converted from the server\'s UTC, and are told so', LIMIT, async () => {
  const relayG = await run.startRelay('127.0.0.3');
  await run.fill('127.0.0.4', 'carl', 1, () => 'a message for the guest');
  const G = await run.openClient('G', `http://127.0.0.3:${relayG.port}/`,
    { viewport: DESKTOP, timezoneId: 'Asia/Kolkata', locale: 'en-GB' });
  const shown = await eventually('guest sees it', () => findMessage(G.page, 'a message for the guest'));
  const utc = /timestamp">([^<]+)</.exec((await run.call('127.0.0.3', 'GET', '/messages')).text)[1];
  assert.equal(shown.time, wallText(wallMs(utc), 'Asia/Kolkata'));
  assert.equal(await G.page.locator('#zone-line').textContent(),
    'Times in Asia/Kolkata (UTC+05:30), your browser’s zone');
  await G.page.getByRole('button', { name: 'Settings' }).click();
  assert.match(await G.page.locator('#zone-state').textContent(), /your browser converts them from the server’s UTC/);
  // A zone picked before joining applies at once.
  await G.page.getByLabel('Find a zone by city, region or offset').fill('honolulu');
  await G.page.getByRole('button', { name: 'Show times in this zone' }).click();
  await eventually('Honolulu times', async () => (await findMessage(G.page, 'a message for the guest')).time ===
    wallText(wallMs(utc), 'Pacific/Honolulu'));
  assert.equal(await G.page.locator('#zone-line').textContent(),
    'Times in Pacific/Honolulu (UTC-10:00), converted by your browser');
  await G.context.close();
});

test('typing during a slow send: nothing lost or glued, the second sent after the first, once', LIMIT, async () => {
  await register(A, 'ann');
  await register(B, 'ben');
  const { page } = A;
  // The sends wait for the test (a slow network, whatever the machine's speed).
  const order = [];
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/messages', async (route) => {
    if (route.request().method() !== 'PUT') return route.continue();
    order.push(JSON.parse(route.request().postData()).message);
    await held;
    return route.continue();
  });
  await box(page).click();
  await page.keyboard.type('first quick one');
  await page.keyboard.press('Enter');
  assert.equal(await box(page).inputValue(), '', 'the box is free at once');
  await page.keyboard.type('second');
  assert.equal(await box(page).inputValue(), 'second');
  await page.keyboard.press('Enter');
  assert.equal(await box(page).inputValue(), '');
  const pending = await page.locator('#messages > li.pending .text').allTextContents();
  assert.deepEqual(pending, ['first quick one', 'second'], 'both shown at once, in order');
  await shoot(A, 'page-sending-desktop-light');
  assert.deepEqual(order, ['first quick one'], 'the second waits for the first');
  release();
  await eventually('both listed', async () => (await messages(B.page)).filter((m) => m.sender === 'ann').length === 2);
  await eventually('pending gone', async () => (await page.locator('#messages > li.pending').count()) === 0);
  assert.deepEqual(order, ['first quick one', 'second']);
  assert.deepEqual((await messages(page)).map((m) => m.text), ['a message for the guest', 'first quick one', 'second']);
  await page.unroute('**/messages');
  assert.equal(await box(page).getAttribute('enterkeyhint'), 'send', 'Enter sends on a desktop keyboard');
  assert.equal(await page.locator('#send-button').isDisabled(), true, 'nothing to send');
  await box(page).fill('   ');
  assert.equal(await page.locator('#send-button').isDisabled(), true, 'blanks are nothing to send');
  await box(page).fill('');
});

test('a message that could not be sent survives a reload and is sent once on Retry', LIMIT, async () => {
  const { page } = A;
  run.phase = 'outage';
  await page.route('**/messages', (route) => (route.request().method() === 'PUT'
    ? route.abort('connectionrefused') : route.continue()));
  await post(page, 'not sent yet');
  const unsent = page.locator('#messages > li.pending');
  await eventually('not sent', async () => (await unsent.locator('.pending-state span').textContent()) === 'Not sent.');
  await page.unroute('**/messages');
  await page.reload();
  await eventually('still there after a reload', async () =>
    (await unsent.locator('.text').textContent()) === 'not sent yet');
  await checkAxe(page, 'not sent, after a reload');
  await sleep(300);
  run.phase = 'normal';
  await unsent.getByRole('button', { name: 'Retry' }).click();
  await eventually('sent once', async () => (await unsent.count()) === 0 &&
    (await messages(page)).filter((m) => m.text === 'not sent yet').length === 1);
  await page.reload();
  await page.waitForSelector('#messages > li.msg');
  assert.equal(await unsent.count(), 0, 'nothing left to send');
});

test('a calm composer: a thin focus border after a click or a send, the thick ring from the keyboard', LIMIT, async () => {
  const { page } = A;
  const ring = () => box(page).evaluate((b) => {
    const s = getComputedStyle(b);
    return s.outlineStyle === 'none' ? 'none' : `${s.outlineStyle} ${s.outlineWidth}`;
  });
  await page.locator('#messages').click({ position: { x: 5, y: 5 } });
  await box(page).click();
  assert.equal(await ring(), 'none');
  await post(page, 'sent by keys');
  assert.equal(await ring(), 'none', 'no ring after a send');
  await box(page).fill('x');
  await page.locator('#send-button').focus();
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'message-input');
  assert.equal(await ring(), 'solid 3px');
  await shoot(A, 'page-composer-keyboard-desktop-light');
  await box(page).fill('');
  await page.reload();
  await eventually('composer focused after a reload', () => page.evaluate(() => document.activeElement.id === 'message-input'));
});

test('senders: initials and a stable colour, the same on every page, readable in light and dark', LIMIT, async () => {
  const names = ['dora_lee', 'Eve', 'frankMiller', 'gus', 'hana_k', 'ivo', 'jules99'];
  for (const [i, n] of names.entries()) await run.fill(`127.0.1.${i + 1}`, n, 1, () => `hello from ${n}`);
  const last = `hello from ${names[names.length - 1]}`;
  for (const { page } of [A, B]) await eventually('all shown', () => findMessage(page, last));
  const looks = (page) => page.$$eval('#messages > li.msg:not([data-sender="ann"]):not([data-sender="ben"])', (items) => items.map((li) => [
    li.dataset.sender, li.querySelector('.avatar').textContent, li.style.getPropertyValue('--who')]));
  const onA = await looks(A.page);
  assert.deepEqual(onA, await looks(B.page), 'the same initials and colour on both pages');
  const byName = Object.fromEntries(onA.map(([n, i]) => [n, i]));
  assert.deepEqual([byName.dora_lee, byName.Eve, byName.frankMiller, byName.jules99], ['DL', 'EV', 'FM', 'JU']);
  assert.ok(new Set(onA.map((l) => l[2])).size >= 6, 'different names get different colours');
  await axeBoth(A, 'senders light');
  await axeBoth(B, 'senders dark');
  await shoot(A, 'page-senders-desktop-light');
  await shoot(B, 'page-senders-desktop-dark');
});

test('message actions: a small bar on hover, focus or tap that moves nothing; Delete is quiet', LIMIT, async () => {
  const { page } = A;
  const own = (await messages(page)).filter((m) => m.sender === 'ann').pop();
  const it = item(page, own.id);
  const bar = it.locator('.bar');
  await box(page).click();
  assert.equal(await bar.isVisible(), false);
  const before = await it.boundingBox();
  await it.hover();
  assert.equal(await bar.isVisible(), true);
  assert.deepEqual(await it.boundingBox(), before, 'nothing moves');
  const del = await it.locator('.delete').evaluate((b) => getComputedStyle(b).backgroundColor);
  assert.equal(del, 'rgba(0, 0, 0, 0)', 'Delete has no fill');
  await checkAxe(page, 'actions on hover');
  await shoot(A, 'page-actions-hover-desktop-light');
  // The confirmation of the newest message keeps clear of the composer,
  // with room for Keep's focus ring.
  await post(page, 'the newest, mine');
  const newest = await eventually('listed', () => findMessage(page, 'the newest, mine'));
  await clickOnHover(item(page, newest.id), item(page, newest.id).locator('.delete'));
  const keep = item(page, newest.id).getByRole('button', { name: 'Keep' });
  await keep.waitFor();
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Keep');
  const k = await keep.boundingBox();
  const list = await page.locator('#messages').boundingBox();
  assert.ok(k.y + k.height + 12 <= list.y + list.height, 'Keep and its ring keep clear of the composer');
  const edge = await item(page, newest.id).evaluate((li) => {
    const r = li.getBoundingClientRect();
    const b = li.querySelector('.confirm button.secondary').getBoundingClientRect();
    return { inside: r.bottom - b.bottom, visible: getComputedStyle(li).contentVisibility };
  });
  assert.ok(edge.inside >= 5 || edge.visible === 'visible', JSON.stringify(edge));
  await checkAxe(page, 'confirmation');
  await shoot(A, 'page-confirm-desktop-light');
  await page.keyboard.press('Enter');
});

test('formatting: code, code blocks, bold, italic, quotes, shortcodes; raw markup literal; long ones collapse', LIMIT, async () => {
  const text = 'Try **this** and *that* with `a <b> c` :tada:\n```\nfor (;;) {\n    step();\n}\n```\n> a quote\n<i>raw</i> **not closed';
  assert.equal((await run.call('127.0.0.2', 'PUT', '/messages', { message: text })).status, 200);
  const { page } = A;
  const got = await eventually('formatted', async () => (await messages(page)).find((m) => m.text.startsWith('Try this')));
  const t = item(page, got.id).locator('.text');
  assert.equal(await t.locator('strong').textContent(), 'this');
  assert.equal(await t.locator('em').textContent(), 'that');
  assert.equal(await t.locator('p code').textContent(), 'a <b> c');
  assert.equal(await t.locator('pre code').textContent(), 'for (;;) {\n    step();\n}');
  assert.equal(await t.locator('blockquote').textContent(), 'a quote');
  assert.ok(got.text.includes('🎉'), got.text);
  assert.ok(got.text.endsWith('<i>raw</i> **not closed'), got.text);
  assert.equal(await t.locator('i, b').count(), 0, 'no element from the message');
  const mono = await t.locator('pre').evaluate((p) => getComputedStyle(p).fontFamily);
  assert.match(mono, /mono/i);
  const font = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
  for (const f of ['Apple Color Emoji', 'Segoe UI Emoji', 'Noto Color Emoji']) assert.ok(font.includes(f), font);

  const long = Array.from({ length: 30 }, (_, i) => `line ${i + 1}`).join('\n');
  assert.equal((await run.call('127.0.0.2', 'PUT', '/messages', { message: long })).status, 200);
  const l = await eventually('long shown', () => findMessage(page, long));
  const more = item(page, l.id).getByRole('button', { name: 'Show more' });
  const cut = (await item(page, l.id).boundingBox()).height;
  assert.equal(await more.getAttribute('aria-expanded'), 'false');
  await checkAxe(page, 'formatted and collapsed');
  await item(page, l.id).scrollIntoViewIfNeeded();
  await shoot(A, 'page-formatting-desktop-light');
  await more.click();
  const whole = (await item(page, l.id).boundingBox()).height;
  assert.ok(whole > cut * 1.5, `${cut} -> ${whole}`);
  assert.equal(await item(page, l.id).getByRole('button', { name: 'Show less' }).getAttribute('aria-expanded'), 'true');
  await checkAxe(B.page, 'formatted, dark');
  await item(B.page, got.id).scrollIntoViewIfNeeded();
  await shoot(B, 'page-formatting-desktop-dark');
});

test('replies quote the message and lead back to it', LIMIT, async () => {
  const { page } = A;
  const target = await findMessage(page, 'hello from gus');
  await clickOnHover(item(page, target.id),
                     item(page, target.id).getByRole('button', { name: 'Reply' }));
  assert.equal(await box(page).inputValue(), '> gus: hello from gus\n');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'message-input');
  await page.keyboard.type('welcome!');
  await page.keyboard.press('Enter');
  const reply = await eventually('reply shown', async () => (await messages(page)).find((m) => m.text.endsWith('welcome!')));
  const quote = item(page, reply.id).locator('blockquote');
  assert.equal(await quote.textContent(), 'gus: hello from gus');
  await quote.getByRole('button', { name: /gus/ }).click();
  await eventually('jumped', () => item(page, target.id).evaluate((li) => li.classList.contains('flash') &&
    document.activeElement === li));
  await checkAxe(page, 'reply');
});

test('finding one\'s place: new since you left, jump to latest with a count, links to a message', LIMIT, async () => {
  const { page } = A;
  await page.locator('#messages').evaluate((l) => { l.scrollTop = l.scrollHeight; });
  await sleep(300);
  await setHidden(page, true);
  for (const m of ['while away 1', 'while away 2']) {
    assert.equal((await run.call('127.0.0.2', 'PUT', '/messages', { message: m })).status, 200);
  }
  await eventually('arrived', () => findMessage(page, 'while away 2'));
  await page.reload();
  const first = await eventually('shown', () => findMessage(page, 'while away 1'));
  const mark = page.locator('#messages > li.unread-mark');
  assert.equal(await mark.textContent(), 'New since you left');
  assert.equal(await mark.evaluate((m) => m.nextElementSibling.dataset.id), first.id);
  await checkAxe(page, 'new since you left');
  await mark.scrollIntoViewIfNeeded();
  await shoot(A, 'page-new-since-you-left-desktop-light');
  await page.reload();
  await eventually('listed', () => findMessage(page, 'while away 2'));
  const jump = page.locator('#new-marker');
  assert.equal(await mark.count(), 0, 'seen now: no divider on the next visit');

  await run.fill('127.0.0.2', null, 15, (i) => `filler ${i}`);
  await eventually('fillers', () => findMessage(page, 'filler 14'));
  await page.locator('#messages').evaluate((l) => { l.scrollTop = 0; });
  await eventually('jump shown', () => jump.isVisible());
  assert.equal((await jump.textContent()).trim(), 'Jump to latest ↓');
  for (const m of ['below 1', 'below 2']) await run.call('127.0.0.2', 'PUT', '/messages', { message: m });
  await eventually('count shown', async () => (await jump.textContent()).startsWith('Jump to latest: 2 new messages'));
  await axeBoth(A, 'jump to latest');
  await shoot(A, 'page-jump-desktop-light');
  await jump.click();
  await eventually('at the newest', () => page.$eval('#messages', (l) => l.scrollHeight - l.scrollTop - l.clientHeight < 50));
  assert.equal(await jump.isHidden(), true);

  // A link to a message opens the page there.
  const linked = await findMessage(page, 'hello from dora_lee');
  assert.equal(await item(page, linked.id).locator('a.permalink').getAttribute('href'), `#m-${linked.id}`);
  await page.goto(`${A.base}#m-${linked.id}`);
  await page.reload();
  await eventually('linked message in view and highlighted', () => item(page, linked.id).evaluate((li) => {
    const l = document.getElementById('messages').getBoundingClientRect();
    const r = li.getBoundingClientRect();
    return li.classList.contains('flash') && r.top >= l.top && r.bottom <= l.bottom;
  }));
  await page.goto(A.base);
});

test('mentions: @ offers the people here and recent senders, Tab or Enter completes', LIMIT, async () => {
  const { page } = A;
  await box(page).click();
  await page.keyboard.type('hi @');
  const list = page.getByRole('listbox', { name: 'Names to mention' });
  await list.waitFor();
  const all = await list.locator('.name').allTextContents();
  assert.ok(all.includes('ben') && all.includes('gus') && !all.includes('ann'), all.join(','));
  await page.keyboard.type('h');
  assert.deepEqual(await list.locator('.name').allTextContents(), ['hana_k']);
  await axeBoth(A, 'mentions offered');
  await shoot(A, 'page-mentions-desktop-light');
  await page.keyboard.press('Tab');
  assert.equal(await box(page).inputValue(), 'hi @hana_k ');
  assert.equal(await list.isHidden(), true);
  await page.keyboard.type('and @b');
  await page.keyboard.press('Enter');
  assert.equal(await box(page).inputValue(), 'hi @hana_k and @ben ', 'Enter completed and did not send');
  await page.keyboard.press('Enter');
  const sent = await eventually('sent to ben', () => findMessage(B.page, 'hi @hana_k and @ben '));
  assert.equal(sent.mention, true, 'ben sees the mention highlighted');
  await shoot(B, 'page-mention-desktop-dark');
});

test('the dark or light choice overrides the system and is remembered', LIMIT, async () => {
  const { page } = A;
  const bg = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const light = await bg();
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByLabel('Dark').check();
  assert.notEqual(await bg(), light);
  await axeBoth(A, 'settings, dark chosen');
  await shoot(A, 'page-settings-dark-chosen');
  await page.reload();
  await page.waitForSelector('#messages > li.msg');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  assert.notEqual(await bg(), light);
  await axeBoth(A, 'dark chosen');
  await shoot(A, 'page-chat-dark-chosen-desktop', DESKTOP);
  await shoot(A, 'page-chat-dark-chosen-phone', PHONE);
  await A.page.setViewportSize(DESKTOP);
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByLabel('As the system').check();
  assert.equal(await bg(), light);
  await page.keyboard.press('Escape');
});

test('phone: the actions bar on tap, finger-sized, over nothing that moves', LIMIT, async () => {
  const relayP = await run.startRelay('127.0.0.6');
  const P = await run.openClient('P', `http://127.0.0.6:${relayP.port}/`,
    { viewport: PHONE, hasTouch: true, isMobile: true, colorScheme: 'dark', timezoneId: 'Europe/Paris' });
  const { page } = P;
  const target = await eventually('list', () => findMessage(page, 'hello from Eve'));
  const it = item(page, target.id);
  await it.scrollIntoViewIfNeeded();
  await sleep(300);  // the items scrolled into view take their real height
  const before = await it.boundingBox();
  await it.locator('.bubble').tap();
  assert.equal(await it.locator('.bar').isVisible(), true);
  const after = await it.boundingBox();
  assert.ok(Math.abs(after.y - before.y) < 1 && Math.abs(after.height - before.height) < 1,
    `nothing moves: ${JSON.stringify([before, after])}`);
  for (const b of await it.locator('.bar button:visible, .bar a').all()) {
    const r = await b.boundingBox();
    assert.ok(r.width >= 44 && r.height >= 44, `${r.width}x${r.height}`);
  }
  await checkAxe(page, 'phone, actions bar');
  await shoot(P, 'page-actions-phone-dark', PHONE);
  await P.context.close();
});

test('no request left 127.0.0.x and no page logged an error', () => run.checkClean());
