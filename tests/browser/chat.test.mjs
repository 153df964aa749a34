// Real-browser tests of the shipped chat page (deploy/) against a running
// Parley server: two people (and a few guests) using it side by side.
// Run with `node --test chat.test.mjs`; settings are in harness.mjs.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  Run, DESKTOP, PHONE, eventually, sleep, setHidden, messages, findMessage, shoot, checkAxe,
  wallMs, wallText, register, post, clickOnHover,
} from './harness.mjs';

const NAME_MAX = 16;
const CHARS_TEXT = 'Username must only contain alphanumeric characters and/or underscores';
const LIMIT = { timeout: 90 * 1000 };
const run = new Run({ nameMaxLength: NAME_MAX });

let A;  // alice: http://127.0.0.1:PORT/, Tokyo, light theme
let B;  // bob: http://127.0.0.2:RELAY/, Berlin, dark theme
let relayB;

before(async () => {
  await run.open();
  relayB = await run.startRelay('127.0.0.2');
  A = await run.openClient('A', `http://127.0.0.1:${run.port}/`,
    { viewport: DESKTOP, timezoneId: 'Asia/Tokyo', colorScheme: 'light', locale: 'en-GB' });
  B = await run.openClient('B', `http://127.0.0.2:${relayB.port}/`,
    { viewport: DESKTOP, timezoneId: 'Europe/Berlin', colorScheme: 'dark', locale: 'en-US' });
});
after(() => run.close());

const people = (page) => page.locator('#users li').allTextContents();

// Axe on the page as it is, at desktop and phone width.
async function axeBoth(client, label) {
  const size = client.page.viewportSize();
  await checkAxe(client.page, `${client.who} ${label} desktop`);
  await client.page.setViewportSize(PHONE);
  await checkAxe(client.page, `${client.who} ${label} phone`);
  await client.page.setViewportSize(size);
}

test('before joining: name rules with the limit, a disabled-looking box, the browser\'s zone, "(you)"', LIMIT, async () => {
  for (const [c, zone] of [[A, 'Asia/Tokyo (UTC+09:00)'], [B, 'Europe/Berlin (UTC+01:00)']]) {
    const { page } = c;
    await page.getByLabel('Choose a name').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#message-input').isDisabled(), true);
    assert.equal(await page.locator('#loading').isHidden(), true);
    assert.equal(await page.locator('#zone-line').textContent(), `Times in ${zone}, your browser’s zone`);
    // The limit is stated before any name was refused.
    await eventually('rules with the limit', async () => (await page.locator('#name-help').textContent()) ===
      `Up to ${NAME_MAX} characters: letters A–Z and a–z, digits and underscores.`);
    await eventually('own entry marked', async () => (await people(page)).includes('Guest (you)'));
  }
  assert.equal((await run.call('127.0.0.1', 'GET', '/username/status')).text,
    '{"hasUsername":false,"username":""}\n', 'learning the limit registers nothing');
  const look = await A.page.$eval('#message-input', (box) => {
    const off = getComputedStyle(box);
    const was = { bg: off.backgroundColor, border: off.borderStyle, cursor: off.cursor };
    box.disabled = false;
    const on = getComputedStyle(box);
    const now = { bg: on.backgroundColor, border: on.borderStyle };
    box.disabled = true;
    return { was, now };
  });
  assert.notEqual(look.was.bg, look.now.bg, 'a disabled box has its own background');
  assert.equal(look.was.border, 'dashed');
  assert.equal(look.was.cursor, 'not-allowed');
  await axeBoth(A, 'before joining');
  await axeBoth(B, 'before joining');
  await shoot(A, 'a-before-joining-desktop-light', DESKTOP);
  await shoot(B, 'b-before-joining-phone-dark', PHONE);
  await B.page.setViewportSize(DESKTOP);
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
  assert.equal(await error.textContent(),
    `Username too long (${NAME_MAX + 4} out of ${NAME_MAX} characters maximum)`);
  await field.press('x');
  assert.equal(await error.textContent(),
    `Username too long (${NAME_MAX + 5} out of ${NAME_MAX} characters maximum)`);
  await checkAxe(page, 'name error');
  await shoot(A, 'a-join-error-phone-light', PHONE);
  await page.setViewportSize(DESKTOP);
  await field.fill('');
  assert.equal(await error.textContent(), '');
  await sleep(300);
  run.phase = 'normal';
});

test('both join with the keyboard; a name taken by one is refused to the other', LIMIT, async () => {
  // A uses only the keyboard: Tab to the name field, type, Enter.
  await A.page.keyboard.press('Tab');
  for (let i = 0; i < 8 && !(await A.page.evaluate(() => document.activeElement.id === 'name-input')); i++) {
    await A.page.keyboard.press('Tab');
  }
  await A.page.keyboard.type('alice');
  await A.page.keyboard.press('Enter');
  await eventually('A joined', () => A.page.locator('#message-input').isEnabled());
  assert.equal(await A.page.evaluate(() => document.activeElement.id), 'message-input');
  await eventually('A zone line', async () =>
    (await A.page.locator('#zone-line').textContent()) === 'Times in Asia/Tokyo (UTC+09:00)');

  run.phase = 'http-errors';
  const field = B.page.getByLabel('Choose a name');
  await field.fill('alice');
  await field.press('Enter');
  await eventually('409 text', async () =>
    (await B.page.locator('#name-error').textContent()) === 'Username already exists');
  assert.equal(await B.page.locator('#message-input').isDisabled(), true);
  await sleep(300);
  run.phase = 'normal';

  await register(B, 'bob');
  assert.equal((await run.call('127.0.0.2', 'GET', '/username/status')).text,
    '{"hasUsername":true,"username":"bob"}\n');
  await eventually('B zone line', async () =>
    (await B.page.locator('#zone-line').textContent()) === 'Times in Europe/Berlin (UTC+01:00)');
  for (const [c, me, other] of [[A, 'alice', 'bob'], [B, 'bob', 'alice']]) {
    await eventually(`${c.who} sees both`, async () => {
      const names = await people(c.page);
      return names.includes(`${me} (you)`) && names.includes(other);
    });
  }
});

test('messages: sender, short time with the full one on hover, grouping, text kept as text', LIMIT, async () => {
  await post(A.page, 'Hello from alice\nsecond line');
  await eventually('A box cleared', async () => (await A.page.locator('#message-input').inputValue()) === '');
  const seen = await eventually('B sees the message', () => findMessage(B.page, 'Hello from alice\nsecond line'));
  assert.equal(seen.sender, 'alice');
  // B reads en-US: the clock as that locale writes it, beside its dates.
  const [hh, mm, ss] = seen.time.slice(11).split(':').map(Number);
  assert.equal(seen.short.replace(/\s/g, ' '), `${hh % 12 || 12}:${String(mm).padStart(2, '0')} ${hh < 12 ? 'AM' : 'PM'}`);
  assert.ok(seen.title.replace(/\s/g, ' ').endsWith(`:${String(ss).padStart(2, '0')} ${hh < 12 ? 'AM' : 'PM'}`) &&
    /\d{4}/.test(seen.title), seen.title);
  assert.match((await findMessage(A.page, 'Hello from alice\nsecond line')).short, /^\d\d:\d\d$/, 'en-GB: 24 hours');
  const box = await B.page.locator(`#messages > li[data-id="${seen.id}"] .text`).boundingBox();
  const line = await B.page.locator(`#messages > li[data-id="${seen.id}"] .sender`).boundingBox();
  assert.ok(box.height > line.height * 1.5, 'the line break is shown');

  const tricky = 'Hi <b>bold</b> & "quotes" \'too\' <img src=x onerror=alert(1)>';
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

  // Two more from bob straight away: grouped under his first header.
  await post(B.page, 'and another');
  await post(B.page, 'and a third');
  await eventually('A sees the group', () => findMessage(A.page, 'and a third'));
  const group = (await messages(A.page)).slice(-3);
  assert.deepEqual(group.map((m) => m.cont), [false, true, true]);
  const header = A.page.locator(`#messages > li[data-id="${group[1].id}"] .meta`);
  assert.ok(((await header.boundingBox())?.width ?? 0) <= 1, 'a grouped message shows no header of its own');
  assert.equal(await A.page.locator('#messages > li.day').first().textContent(), 'Today');
  // Clicking a grouped message shows its time once, beside it, and moves nothing.
  const item = A.page.locator(`#messages > li[data-id="${group[1].id}"]`);
  const before = await item.boundingBox();
  const next = await A.page.locator(`#messages > li[data-id="${group[2].id}"]`).boundingBox();
  await item.locator('.bubble').click();
  assert.deepEqual(await item.boundingBox(), before, 'the message keeps its place and size');
  assert.deepEqual(await A.page.locator(`#messages > li[data-id="${group[2].id}"]`).boundingBox(), next);
  assert.equal(await item.locator('.meta').evaluate((m) => m.getBoundingClientRect().width <= 1), true, 'no header inserted');
  assert.equal(await item.locator('.stamp').isVisible(), true);
  assert.equal(await item.locator('.stamp').textContent(), group[1].short);
  // A message with a header shows its full time there, on the same line.
  const head = A.page.locator(`#messages > li[data-id="${group[0].id}"]`);
  const h0 = (await head.boundingBox()).height;
  await item.focus();
  await A.page.keyboard.press('ArrowUp');
  assert.equal(await head.locator('.t-long').isVisible(), true);
  assert.equal((await head.boundingBox()).height, h0);
});

test('links open safely in a new tab; mentions of the reader are highlighted', LIMIT, async () => {
  const text = 'see https://example.com/a?b=1&c=(2). and javascript:alert(1) or ftp://x.y and alice, ALICE or malice';
  await post(B.page, text);
  const li = A.page.locator('#messages > li.msg').last();
  await eventually('A sees it', async () => (await li.locator('.text').textContent()) === text);
  const links = await li.locator('.text a').evaluateAll((as) => as.map((a) => ({
    href: a.getAttribute('href'), text: a.textContent, rel: a.rel, target: a.target,
  })));
  assert.deepEqual(links, [{
    href: 'https://example.com/a?b=1&c=(2)', text: 'https://example.com/a?b=1&c=(2)',
    rel: 'noopener noreferrer', target: '_blank',
  }]);
  assert.equal(await li.evaluate((x) => x.classList.contains('mention')), true);
  assert.deepEqual(await li.locator('mark').allTextContents(), ['alice', 'ALICE']);
  const onB = B.page.locator('#messages > li.msg').last();
  assert.equal(await onB.evaluate((x) => x.classList.contains('mention')), false, 'no highlight for the sender');
  await checkAxe(A.page, 'link and mention');
});

test('bubbles follow one width rule, own and others alike', LIMIT, async () => {
  const long = 'word '.repeat(80).trim();
  await post(A.page, long);
  await post(B.page, long);
  await eventually('both shown on A', async () => (await messages(A.page)).filter((m) => m.text === long).length === 2);
  const widths = await A.page.$$eval('#messages > li.msg', (items) => items
    .filter((li) => li.querySelector('.text').textContent.startsWith('word word'))
    .map((li) => li.querySelector('.bubble').getBoundingClientRect().width));
  assert.equal(widths.length, 2);
  assert.ok(Math.abs(widths[0] - widths[1]) <= 2, `same width for long own and others' (${widths})`);
  const short = await A.page.$$eval('#messages > li.msg', (items) => items
    .filter((li) => li.querySelector('.text').textContent === 'and another')
    .map((li) => li.querySelector('.bubble').getBoundingClientRect().width));
  assert.ok(short[0] < widths[0] / 3, 'a short message is as wide as its text');
});

test('presence lists both users and counts unnamed clients as guests', LIMIT, async () => {
  const relayC = await run.startRelay('127.0.0.3');
  const C = await run.openClient('C', `http://127.0.0.3:${relayC.port}/`, { viewport: PHONE });
  await eventually('A counts a guest', async () =>
    (await A.page.locator('#guests').textContent()) === '1 guest without a name', 10000);
  await eventually('C sees itself and the others', async () => {
    const names = await people(C.page);
    return names.includes('Guest (you)') && names.includes('alice') && names.includes('bob');
  });
  await C.context.close();
});

test('day separators say Today, Yesterday or the date', LIMIT, async () => {
  const relayE = await run.startRelay('127.0.0.5');
  for (const [days, want] of [[1, /^Yesterday$/], [3, /\b20\d\d\b/]]) {
    const E = await run.openClient('E', `http://127.0.0.5:${relayE.port}/`, { viewport: DESKTOP }, { go: false });
    await E.page.clock.setFixedTime(new Date(Date.now() + days * 86400e3));
    await E.page.goto(E.base);
    await eventually('separator', async () => want.test(await E.page.locator('#messages > li.day').first().textContent()));
    await E.context.close();
  }
});

test('each client deletes only its own messages, with the keyboard too', LIMIT, async () => {
  const mine = await post(A.page, 'alice will delete this').then(() =>
    eventually('A sees own message', () => findMessage(A.page, 'alice will delete this')));
  assert.equal(mine.deletable, true);
  await eventually('B sees it', () => findMessage(B.page, 'alice will delete this'));
  for (const m of await messages(A.page)) assert.equal(m.deletable, m.sender === 'alice', m.text);
  for (const m of await messages(B.page)) assert.equal(m.deletable, m.sender === 'bob', m.text);

  run.phase = 'http-errors';
  const foreign = await run.call('127.0.0.2', 'DELETE', '/messages', { messageId: mine.id });
  assert.equal(foreign.status, 404);
  await sleep(300);
  run.phase = 'normal';

  // Keyboard only: from the message box, Shift+Tab into the list (the newest
  // message), Tab to its Delete, Enter, Shift+Tab to "Yes, delete", Enter.
  const item = A.page.locator(`#messages > li[data-id="${mine.id}"]`);
  assert.equal(await item.locator('.delete').isVisible(), false, 'actions hidden until needed');
  await A.page.getByLabel('Message', { exact: true }).focus();
  await A.page.keyboard.press('Shift+Tab');
  assert.equal(await A.page.evaluate(() => document.activeElement.dataset.id), mine.id, 'the newest message takes focus');
  await A.page.keyboard.press('ArrowUp');
  assert.notEqual(await A.page.evaluate(() => document.activeElement.dataset.id), mine.id, 'arrows move between messages');
  await A.page.keyboard.press('End');
  assert.equal(await item.locator('.t-long').isVisible(), true, 'the focused message shows its full time');
  // Tab goes through the message's actions: Reply, Link, then Delete.
  const names = [];
  for (let i = 0; i < 3; i++) {
    await A.page.keyboard.press('Tab');
    names.push(await A.page.evaluate(() => document.activeElement.getAttribute('aria-label')));
  }
  assert.deepEqual(names.map((n) => n.replace(/ from .*/, '')), ['Reply', 'Link to this message', 'Delete message']);
  assert.equal(await A.page.evaluate(() => document.activeElement.className), 'delete');
  assert.equal(await item.locator('.delete').isVisible(), true);
  await A.page.keyboard.press('Enter');
  await item.getByRole('button', { name: 'Yes, delete' }).waitFor();
  await checkAxe(A.page, 'delete confirmation');
  await A.page.keyboard.press('Shift+Tab');
  await A.page.keyboard.press('Enter');
  for (const { page } of [A, B]) {
    await eventually('deleted everywhere', async () => !(await findMessage(page, 'alice will delete this')));
  }
  assert.equal(await A.page.evaluate(() => document.activeElement.classList.contains('msg')), true,
    'focus goes to a neighbouring message');
});

test('a deletion and a post by another client arrive pushed, with no request of the page', LIMIT, async (t) => {
  await post(B.page, 'bob will take this back');
  const gone = await eventually('A sees it', () => findMessage(A.page, 'bob will take this back'));
  await eventually('A holds the event stream', () => A.page.evaluate(() => document.body.dataset.feed === 'push'));
  const asked = [];
  const note = (r) => asked.push(new URL(r.url()).pathname);
  A.page.on('request', note);
  const started = Date.now();
  assert.equal((await run.call('127.0.0.2', 'DELETE', '/messages', { messageId: gone.id })).status, 200);
  assert.equal((await run.call('127.0.0.2', 'PUT', '/messages', { message: 'posted in its place' })).status, 200);
  await eventually('A converges', async () => !(await findMessage(A.page, 'bob will take this back')) &&
    await findMessage(A.page, 'posted in its place'), 8000, 20);
  t.diagnostic(`a delete and a post shown ${Date.now() - started} ms after they were sent`);
  A.page.off('request', note);
  assert.deepEqual(asked.filter((p) => p !== '/users'), [], 'nothing polled or fetched for them');
});

test('changing the zone with the searchable picker, by keyboard', LIMIT, async () => {
  const { page } = A;
  const ref = 'Hello from alice\nsecond line';
  const before = (await findMessage(page, ref)).time;
  const onB = (await findMessage(B.page, ref)).time;
  await page.locator('#settings-toggle').focus();
  await page.keyboard.press('Enter');
  await page.getByLabel('Find a zone by city, region or offset').waitFor();
  // Grouped by region, each with its offset, the browser's own zone first.
  const groups = await page.$$eval('#zone-list optgroup', (gs) => gs.map((g) => g.label));
  assert.equal(groups[0], 'Your browser’s zone');
  for (const region of ['Africa', 'America', 'Asia', 'Europe', 'Pacific']) assert.ok(groups.includes(region), region);
  assert.equal(await page.$eval('#zone-list optgroup option', (o) => o.textContent), 'Asia/Tokyo (UTC+09:00)');
  await shoot(A, 'a-settings-desktop-light', DESKTOP);
  await checkAxe(page, 'settings');

  await page.getByLabel('Find a zone by city, region or offset').focus();
  await page.keyboard.type('+05:30');
  assert.ok((await page.$$eval('#zone-list option', (os) => os.map((o) => o.value))).includes('Asia/Kolkata'));
  await page.keyboard.press('Control+A');
  await page.keyboard.type('honolulu');
  assert.deepEqual(await page.$$eval('#zone-list option', (os) => os.map((o) => o.textContent)), ['Honolulu (UTC-10:00)']);
  assert.equal(await page.locator('#zone-found').textContent(), '1 zone match');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  const shifted = wallText(wallMs(before) - 9 * 3600e3, 'Pacific/Honolulu');
  await eventually('A shows Honolulu times', async () => (await findMessage(page, ref)).time === shifted);
  assert.equal(await page.locator('#zone-line').textContent(), 'Times in Pacific/Honolulu (UTC-10:00)');
  assert.equal((await findMessage(B.page, ref)).time, onB, 'B is unaffected');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#settings').isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-toggle');

  await page.reload();
  await eventually('choice kept after reload', async () =>
    (await page.locator('#zone-line').textContent()) === 'Times in Pacific/Honolulu (UTC-10:00)' &&
    (await findMessage(page, ref))?.time === shifted);
});

test('renaming in the settings: refusals, then the new name everywhere', LIMIT, async () => {
  const { page } = A;
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: 'Change name' }).click();
  const field = page.getByLabel('New name');
  assert.equal(await field.inputValue(), 'alice');
  run.phase = 'http-errors';
  await field.fill('bob');
  await field.press('Enter');
  await eventually('409 on rename', async () => (await page.locator('#rename-error').textContent()) === 'Username already exists');
  await sleep(300);
  run.phase = 'normal';
  await field.fill('alice_2');
  await field.press('Enter');
  await eventually('A renamed', async () => (await page.locator('#me-name').textContent()) === 'alice_2');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'rename-button');
  await page.keyboard.press('Escape');
  await eventually('B shows the new name on old messages', async () =>
    (await findMessage(B.page, 'Hello from alice\nsecond line'))?.sender === 'alice_2', 12000);
  await eventually('B lists the new name', async () => (await people(B.page)).includes('alice_2'));
  await eventually('A marks the new name', async () => (await people(page)).includes('alice_2 (you)'));
  assert.equal((await findMessage(page, 'Hello from alice\nsecond line')).deletable, true);
});

test('while hidden: unread count in the title, opted-in notifications; the choice is remembered', LIMIT, async () => {
  const { page } = A;
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByLabel('For every new message').check();
  await page.keyboard.press('Escape');
  await page.reload();
  await page.getByRole('button', { name: 'Settings' }).click();
  assert.equal(await page.getByLabel('For every new message').isChecked(), true, 'remembered');
  await page.keyboard.press('Escape');

  await setHidden(page, true);
  await post(B.page, 'while you were away');
  await eventually('title counts one', async () => (await page.title()) === '(1) Parley');
  await post(B.page, 'hey alice_2, are you back?');
  await eventually('title counts two', async () => (await page.title()) === '(2) Parley');
  const notes = await eventually('two notifications', async () => {
    const n = await page.evaluate(() => window.__notes);
    return n.length >= 2 && n;
  });
  assert.deepEqual(notes.map((n) => [n.title, n.body]), [
    ['bob', 'while you were away'], ['bob mentioned you', 'hey alice_2, are you back?']]);
  await setHidden(page, false);
  assert.equal(await page.title(), 'Parley');

  // Mentions only: other messages stay quiet.
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByLabel('When someone mentions my name').check();
  await page.keyboard.press('Escape');
  await setHidden(page, true);
  await post(B.page, 'nothing for you');
  await post(B.page, 'alice_2: one for you');
  await eventually('mention notified', async () => (await page.evaluate(() => window.__notes.length)) === 3);
  assert.equal((await page.evaluate(() => window.__notes))[2].body, 'alice_2: one for you');
  await setHidden(page, false);
});

test('new messages are announced politely, once, not on every poll', LIMIT, async () => {
  const { page } = A;
  assert.equal(await page.getAttribute('#announcer', 'aria-live'), 'polite');
  await page.evaluate(() => {
    window.__said = [];
    new MutationObserver(() => window.__said.push(document.getElementById('announcer').textContent))
      .observe(document.getElementById('announcer'), { childList: true, characterData: true, subtree: true });
  });
  await post(B.page, 'one to announce');
  await eventually('announced', async () => (await page.evaluate(() => window.__said.length)) >= 1);
  await sleep(11000);  // a whole-list fetch and many count polls
  assert.deepEqual(await page.evaluate(() => window.__said), ['bob says: one to announce']);
});

test('a draft survives a reload and goes once sent', LIMIT, async () => {
  const { page } = A;
  const box = page.getByLabel('Message', { exact: true });
  await box.fill('half-written thought');
  await page.reload();
  await eventually('draft back', async () => (await box.inputValue()) === 'half-written thought');
  await box.press('Enter');
  await eventually('sent', () => findMessage(B.page, 'half-written thought'));
  await page.reload();
  await page.waitForSelector('#messages > li.msg');
  assert.equal(await box.inputValue(), '');
});

test('a reader who scrolled up keeps the place and gets a new-messages marker', LIMIT, async () => {
  await run.fill('127.0.0.2', null, 40, (i) => `filler ${i + 1}`);
  const atBottom = (page) => page.$eval('#messages', (l) => l.scrollHeight - l.scrollTop - l.clientHeight < 50);
  await eventually('A follows to the newest', async () =>
    (await findMessage(A.page, 'filler 40')) && await atBottom(A.page));
  await A.page.$eval('#messages', (l) => { l.scrollTop = 0; });
  await sleep(200);
  await post(B.page, 'are you there?');
  await eventually('marker shown', () => A.page.locator('#new-marker').isVisible());
  assert.equal(await A.page.$eval('#messages', (l) => l.scrollTop), 0, 'A keeps the place');
  const list = await A.page.locator('#messages').boundingBox();
  const marker = await A.page.locator('#new-marker').boundingBox();
  assert.ok(marker.y >= list.y + list.height - 1, 'the marker covers no message');
  await shoot(A, 'a-new-marker-desktop-light', DESKTOP);
  await A.page.locator('#new-marker').click();
  await eventually('A at the newest', () => atBottom(A.page));
  assert.equal(await A.page.locator('#new-marker').isHidden(), true);
});

test('phone: a slim header, settings and people behind one control each, 44 px targets, actions on tap', LIMIT, async () => {
  const relayP = await run.startRelay('127.0.0.6');
  const P = await run.openClient('P', `http://127.0.0.6:${relayP.port}/`,
    { viewport: PHONE, hasTouch: true, isMobile: true, colorScheme: 'dark', timezoneId: 'America/New_York' });
  const { page } = P;
  await register(P, 'phone_user');
  // Enter makes a new line on a touch keyboard; the Send button sends.
  const box = page.getByLabel('Message', { exact: true });
  assert.equal(await box.getAttribute('enterkeyhint'), 'enter');
  await box.tap();
  await box.pressSequentially('sent from');
  await box.press('Enter');
  await box.pressSequentially('a phone');
  assert.equal(await box.inputValue(), 'sent from\na phone', 'Enter made a new line');
  await page.getByRole('button', { name: 'Send' }).tap();
  await eventually('own message shown', () => findMessage(page, 'sent from\na phone'));
  const top = await page.$eval('#messages', (l) => l.getBoundingClientRect().top);
  assert.ok(top <= PHONE.height / 4, `messages start at ${top}px`);
  for (const id of ['zone-search', 'rename-button', 'users']) {
    assert.equal(await page.locator(`#${id}`).isVisible(), false, `${id} is behind a control`);
  }
  const small = async () => page.$$eval('button, input:not([type="radio"]), select, textarea, .choice', (els) => els
    .filter((e) => e.checkVisibility({ visibilityProperty: true }))
    .map((e) => [e.id || e.className || e.tagName, e.getBoundingClientRect()])
    .filter(([, r]) => r.width < 44 || r.height < 44)
    .map(([n, r]) => `${n} ${Math.round(r.width)}x${Math.round(r.height)}`));
  assert.deepEqual(await small(), []);

  // The tap reveals Delete, big enough for a finger.
  const item = page.locator('#messages > li.msg').filter({ hasText: 'a phone' });
  assert.equal(await item.locator('.delete').isVisible(), false);
  await item.locator('.bubble').tap();
  assert.equal(await item.locator('.delete').isVisible(), true);
  const del = await item.locator('.delete').boundingBox();
  assert.ok(del.width >= 44 && del.height >= 44, `delete is ${del.width}x${del.height}`);
  assert.deepEqual(await small(), []);
  await checkAxe(page, 'phone, actions shown');
  await shoot(P, 'p-actions-phone-dark', PHONE);

  await page.getByRole('button', { name: /^People/ }).tap();
  assert.equal(await page.locator('#users').isVisible(), true);
  assert.equal(await page.getAttribute('#people-toggle', 'aria-expanded'), 'true');
  await checkAxe(page, 'phone, people shown');
  await shoot(P, 'p-people-phone-dark', PHONE);
  await page.getByRole('button', { name: /^People/ }).tap();

  await page.getByRole('button', { name: 'Settings' }).tap();
  assert.equal(await page.locator('#zone-search').isVisible(), true);
  assert.deepEqual(await small(), []);
  await checkAxe(page, 'phone, settings');
  await shoot(P, 'p-settings-phone-dark', PHONE);
  await P.context.close();
});

test('the page survives a server restart; a send lost in the outage leaves no stale error', LIMIT, async () => {
  // A send that is in flight when the server goes away.
  let release;
  const held = new Promise((r) => { release = r; });
  await A.page.route('**/messages', async (route) => {
    if (route.request().method() !== 'PUT') return route.continue();
    await held;
    return route.continue().catch(() => {});
  });
  await post(A.page, 'kept through the outage');
  run.phase = 'outage';
  await run.stopServer();
  release();
  await eventually('send error shown', async () => (await A.page.locator('#compose-error').textContent()) !== '');
  const unsent = A.page.locator('#messages > li.pending');
  assert.equal(await unsent.locator('.text').textContent(), 'kept through the outage');
  assert.equal(await unsent.locator('.pending-state span').textContent(), 'Not sent.');
  assert.equal(await A.page.locator('#message-input').inputValue(), '', 'the box is free for what comes next');
  for (const { page } of [A, B]) {
    await eventually('offline banner', () => page.locator('#offline').isVisible(), 8000);
    // Who is here is unknown: the names last seen, without green dots.
    await eventually('presence unknown', async () =>
      (await page.locator('#presence-title').textContent()) === 'Last seen here');
    assert.equal(await page.locator('#presence-unknown').isVisible(), true);
    const dot = await page.locator('#users li').first().evaluate((li) => [
      getComputedStyle(li, '::after').backgroundColor, getComputedStyle(li.closest('aside')).backgroundColor]);
    assert.equal(dot[0], dot[1], 'the dot is hollow');
  }
  await checkAxe(A.page, 'offline, a message not sent');
  await checkAxe(B.page, 'offline');
  await shoot(B, 'b-offline-desktop-dark', DESKTOP);
  await A.page.unroute('**/messages');

  await run.startServer();
  for (const { page } of [A, B]) {
    await eventually('banner gone', () => page.locator('#offline').isHidden(), 10000);
  }
  await eventually('stale error gone', async () => (await A.page.locator('#compose-error').textContent()) === '', 3000);
  await sleep(300);
  run.phase = 'normal';
  assert.equal(await A.page.locator('#me-name').textContent(), 'alice_2');
  assert.equal(await A.page.locator('#presence-title').textContent(), 'Here now');
  assert.ok(await findMessage(B.page, 'Hello from alice\nsecond line'));
  await unsent.getByRole('button', { name: 'Retry' }).click();
  await eventually('kept text posted', () => findMessage(B.page, 'kept through the outage'));
  await eventually('shown once, from the list', async () => (await unsent.count()) === 0 &&
    (await messages(A.page)).filter((m) => m.text === 'kept through the outage').length === 1);
});

test('screenshots and accessibility at phone and desktop widths, light and dark', LIMIT, async () => {
  for (const c of [A, B]) {
    await c.page.locator('#messages').evaluate((l) => { l.scrollTop = l.scrollHeight; });
    const scheme = c === A ? 'light' : 'dark';
    for (const [label, size] of [['desktop', DESKTOP], ['phone', PHONE]]) {
      const file = await shoot(c, `${c.who.toLowerCase()}-chat-${label}-${scheme}`, size);
      assert.ok(fs.statSync(file).size > 1000, file);
      const [wide, view] = await c.page.evaluate(() => [document.documentElement.scrollWidth, innerWidth]);
      assert.ok(wide <= view, `${c.who} ${label}: page is ${wide}px wide in a ${view}px window`);
      await checkAxe(c.page, `${c.who} chat ${label}`);
    }
    await c.page.setViewportSize(DESKTOP);
  }
  const own = (await messages(B.page)).filter((m) => m.deletable).pop();
  const li = B.page.locator(`#messages > li[data-id="${own.id}"]`);
  await clickOnHover(li, li.locator('.delete'));
  await checkAxe(B.page, 'dark confirmation');
  await shoot(B, 'b-confirm-phone-dark', PHONE);
  await B.page.getByRole('button', { name: 'Keep' }).click();
});

test('no request left 127.0.0.x and no page logged an error', () => run.checkClean());
