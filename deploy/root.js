// Parley chat page. Plain script, no build step, no external resources.
//
// The page talks to the server's JSON endpoints. Text that comes from users
// is only ever put into the page as text nodes (links, formatting and name
// highlights are elements built around such text nodes), never as markup.
//
// The messages on screen are a window of the listing (at most MAX_WINDOW),
// read from /history: the newest ones at first, older ones as the reader
// scrolls up, far-away ones dropped and read again when the reader comes
// back to them. Changes arrive pushed on one /events stream and are applied
// in place. Fetching and the stream live in one part near the end ("Data"),
// behind the object `feed`; the rest of the page is told of what arrives
// through applyList and applyUsers. Where the stream cannot be used (a
// proxy that holds it back, a browser that cannot read it) the page polls:
// the message count every two seconds and the newest window every fifteen
// (five and sixty while the tab is hidden). The people present arrive on
// the stream too (when it opens and whenever they change); without it the
// people list is polled every four seconds while the tab is visible. A
// hidden tab's open stream keeps its client present, and without one it
// pings every five seconds.
'use strict';

(() => {
  const USERS_MS = 4000;
  const HIDDEN_MS = 5000;
  const OFFLINE_MS = 2000;
  const POLL_MS = 2000;          // without the stream: the count, visible
  const POLL_LIST_MS = 15000;    // and the newest window at least this often
  const POLL_HIDDEN_MS = 5000;
  const POLL_LIST_HIDDEN_MS = 60000;
  const FIRST_WORD_MS = 5000;    // a stream that says nothing this long is held back
  const SILENT_MS = 40000;       // the server speaks at least every 25 s
  const PUSH_AGAIN_MS = 300000;  // polling tries the stream again this often
  const GROUP_GAP_MIN = 5;       // one sender's messages this close share a header
  const WINDOW = 50;             // the first window: about a screen and a half
  const PAGE = 100;              // read per step when scrolling
  const MAX_WINDOW = 500;        // message elements kept at most
  const KEEP_WINDOW = 400;       // what is kept when a step goes over it
  const BOTTOM_SLACK_PX = 48;
  const KEY = {
    zone: 'parley.zone', draft: 'parley.draft', notify: 'parley.notify', nameMax: 'parley.nameMax',
    seen: 'parley.seen', theme: 'parley.theme', outbox: 'parley.outbox',
  };
  const CHARS_TEXT =
    'Username must only contain alphanumeric characters and/or underscores';
  const TAKEN_TEXT = 'Username already exists';
  const UNREACHABLE = 'The chat server cannot be reached.';

  const $ = (id) => document.getElementById(id);
  const el = {
    loading: $('loading'), offline: $('offline'), zoneLine: $('zone-line'),
    settingsToggle: $('settings-toggle'), settings: $('settings'), settingsClose: $('settings-close'),
    peopleToggle: $('people-toggle'), peopleCount: $('people-count'), presence: $('presence'),
    nameForm: $('name-form'), nameInput: $('name-input'), nameSubmit: $('name-submit'),
    nameError: $('name-error'),
    me: $('me'), meName: $('me-name'), meNone: $('me-none'), rename: $('rename-button'),
    renameForm: $('rename-form'), renameInput: $('rename-input'), renameSubmit: $('rename-submit'),
    renameCancel: $('rename-cancel'), renameError: $('rename-error'),
    zoneState: $('zone-state'), zoneSearch: $('zone-search'), zoneList: $('zone-list'),
    zoneFound: $('zone-found'), zoneApply: $('zone-apply'), zoneError: $('zone-error'),
    notifyState: $('notify-state'),
    notice: $('notice'), noticeText: $('notice-text'), noticeClose: $('notice-close'),
    list: $('messages'), edge: $('edge'), empty: $('empty'), marker: $('new-marker'), markerText: $('new-marker-text'),
    compose: $('compose'), input: $('message-input'), send: $('send-button'),
    composeError: $('compose-error'),
    users: $('users'), guests: $('guests'), count: $('presence-count'),
    presenceTitle: $('presence-title'), presenceUnknown: $('presence-unknown'),
    mentionList: $('mention-list'),
    announcer: $('announcer'),
  };

  function load(key, store = localStorage) {
    try { return store.getItem(key); } catch (e) { return null; }
  }
  function save(key, value, store = localStorage) {
    try {
      if (value === null) store.removeItem(key); else store.setItem(key, value);
    } catch (e) { /* storage disabled: the choice lasts for this page only */ }
  }

  // --- Talking to the server -------------------------------------------

  // Resolves to {ok, status, data, error}; never rejects. A network failure
  // gives status 0 and marks the page offline, and so does a gateway's
  // answer (502, 503, 504) from a proxy in front of a server that is down:
  // the chat server itself never sends those.
  async function api(method, path, body, cache = 'no-store') {
    const init = { method, cache, headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    let text;
    try {
      res = await fetch(path, init);
      text = await res.text();
    } catch (e) {
      res = null;
    }
    if (!res || res.status === 502 || res.status === 503 || res.status === 504) {
      setOffline(true);
      return { ok: false, status: 0, data: null, error: UNREACHABLE };
    }
    setOffline(false);
    let data = null;
    const json = (res.headers.get('Content-Type') || '').includes('json') || text.startsWith('{');
    if (json) { try { data = JSON.parse(text); } catch (e) { data = null; } }
    if (res.ok) return { ok: true, status: res.status, data: data ?? text, error: '' };
    let error = data && typeof data.error === 'string' ? data.error : '';
    if (!error) {
      const m = /"error":\s*"(.*)"/.exec(text);
      error = m ? m[1] : (text.trim() || `Request failed (${res.status})`);
    }
    return { ok: false, status: res.status, data, error };
  }

  // The page preloads the first two answers (see its head); these take them
  // up, so they must ask in the same way.
  const firstList = api('GET', `/history?limit=${WINDOW}`, undefined, 'default');
  const firstStatus = api('GET', '/username/status', undefined, 'default');

  const state = {
    known: false,          // a status reply has been seen
    registered: false,
    name: '',
    zone: load(KEY.zone),  // the zone this page last gave the server
    offline: false,
    stuck: true,           // the list is scrolled to the newest message
    newestId: 0,
    shownLength: -1,       // the message count polling last saw
    lastListAt: -Infinity,
    maxNameLength: null,   // from /username/limits
    takenNames: new Set(),
    presentNames: [],
    presenceKey: '',
    unread: 0,
    below: 0,              // messages that arrived while the reader was scrolled up
    savedSeen: 0,
    notify: load(KEY.notify) || 'off',
  };

  function setOffline(offline) {
    if (offline === state.offline) return;
    state.offline = offline;
    el.offline.hidden = !offline;
    document.body.classList.toggle('is-offline', offline);
    renderPresence(true);
    if (!offline) recover();
  }

  // The server came back (it may have restarted): drop the errors that only
  // said it could not be reached, learn our name again, and refresh.
  function recover() {
    for (const box of [el.composeError, el.nameError, el.renameError, el.zoneError]) {
      if (box.dataset.network) showError(box, '');
    }
    if (el.noticeText.dataset.network) hideNotice();
    loadStatus();
    refreshList();
    feed.presenceNow();
  }

  function showError(box, text, network = false) {
    box.textContent = text;
    if (network) box.dataset.network = '1'; else delete box.dataset.network;
    const field = box === el.nameError ? el.nameInput : box === el.renameError ? el.renameInput : null;
    if (field) field.setAttribute('aria-invalid', text ? 'true' : 'false');
  }

  // --- Identity -------------------------------------------------------------

  function applyStatus(r) {
    if (!r.ok || !r.data || typeof r.data !== 'object') return false;
    el.loading.hidden = true;
    state.known = true;
    setIdentity(r.data.hasUsername === true, String(r.data.username ?? ''));
    return true;
  }

  async function loadStatus() {
    const r = await api('GET', '/username/status');
    if (!applyStatus(r) && !state.known) setTimeout(loadStatus, OFFLINE_MS);
  }

  function setIdentity(registered, name) {
    const changed = registered !== state.registered || name !== state.name;
    state.registered = registered;
    state.name = name;
    el.meName.textContent = name || '(empty name)';
    el.me.hidden = !registered || !el.renameForm.hidden;
    el.meNone.hidden = registered;
    el.nameForm.hidden = registered;
    el.input.disabled = !registered;
    document.body.classList.toggle('joined', registered);
    updateSend();
    el.input.placeholder = registered ? 'Write a message' : 'Join to write messages';
    if (!registered && !el.renameForm.hidden) closeRename(false);
    // The server shows a guest's times in UTC; the page converts them.
    if (setLocalZone(registered ? null : state.zone || browserZone()) && started) refreshList();
    if (started) {
      if (!registered) learnNameLimit();
      showZone();
    }
    if (changed) {
      mentionRe = name && registered
        ? new RegExp(`(^|[^A-Za-z0-9_])(@?${name.replace(/[^A-Za-z0-9_]/g, '\\$&')})(?![A-Za-z0-9_])`, 'i')
        : null;
      restyleAll();
      renderPresence(true);
    }
  }

  // --- Name rules -----------------------------------------------------------

  // The server states its length limit at /username/limits.
  async function learnNameLimit() {
    if (state.maxNameLength !== null) return;
    const cached = load(KEY.nameMax, sessionStorage);
    if (cached !== null && /^-?\d+$/.test(cached)) { setNameLimit(Number(cached)); return; }
    if (learnNameLimit.asked) return;
    learnNameLimit.asked = true;
    const r = await api('GET', '/username/limits');
    if (r.ok && r.data && Number.isInteger(r.data.nameMaxLength)) setNameLimit(r.data.nameMaxLength);
    else learnNameLimit.asked = false;
  }

  function setNameLimit(max) {
    state.maxNameLength = max;
    if (Number.isFinite(max)) save(KEY.nameMax, String(max), sessionStorage);
    let text;
    if (max < 1) text = 'This server accepts no names at the moment.';
    else if (Number.isFinite(max)) text = `Up to ${max} characters: letters A–Z and a–z, digits and underscores.`;
    else text = 'Letters A–Z and a–z, digits and underscores.';
    for (const p of document.querySelectorAll('.name-rules')) p.textContent = text;
  }

  // The server's own tests and texts, so that the user sees them while typing.
  function checkName(name) {
    const bytes = new TextEncoder().encode(name).length;
    if (state.maxNameLength !== null && bytes > state.maxNameLength) {
      return `Username too long (${bytes} out of ${state.maxNameLength} characters maximum)`;
    }
    if (!/^[A-Za-z0-9_]*$/.test(name)) return CHARS_TEXT;
    if (name !== state.name &&
        (state.takenNames.has(name) || state.presentNames.includes(name))) {
      return TAKEN_TEXT;
    }
    return '';
  }

  async function submitName(input, submit, error) {
    const name = input.value;
    if (name === '') { showError(error, 'Enter a name.'); input.focus(); return false; }
    const local = checkName(name);
    if (local && local !== TAKEN_TEXT) { showError(error, local); input.focus(); return false; }
    submit.disabled = true;
    const r = await api('PUT', '/username', { username: name });
    submit.disabled = false;
    if (!r.ok) {
      if (r.status === 413) {
        const m = /out of (-?\d+) characters/.exec(r.error);
        if (m) setNameLimit(Number(m[1]));
      }
      if (r.status === 409) state.takenNames.add(name);
      showError(error, r.error, r.status === 0);
      input.focus();
      return false;
    }
    showError(error, '');
    return true;
  }

  for (const [input, error] of [[el.nameInput, el.nameError], [el.renameInput, el.renameError]]) {
    input.addEventListener('input', () => showError(error, checkName(input.value)));
  }

  el.nameInput.addEventListener('focus', learnNameLimit);

  el.nameForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const name = el.nameInput.value;
    if (!await submitName(el.nameInput, el.nameSubmit, el.nameError)) return;
    el.nameInput.value = '';
    setIdentity(true, name);
    el.input.focus();
    const zone = state.zone || browserZone();
    const r = await api('POST', '/timezone', { timezone: zone });
    if (r.ok) setZone(zone);
    refreshList();
    feed.presenceNow();
  });

  function openRename() {
    el.renameForm.hidden = false;
    el.me.hidden = true;
    el.renameInput.value = state.name;
    showError(el.renameError, '');
    learnNameLimit();
    el.renameInput.focus();
    el.renameInput.select();
  }

  function closeRename(focus = true) {
    el.renameForm.hidden = true;
    el.me.hidden = !state.registered;
    showError(el.renameError, '');
    if (focus && state.registered) el.rename.focus();
  }

  el.rename.addEventListener('click', openRename);
  el.renameCancel.addEventListener('click', () => closeRename());
  el.renameForm.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') { ev.preventDefault(); closeRename(); }
  });
  el.renameForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const name = el.renameInput.value;
    if (name === state.name) { closeRename(); return; }
    if (!await submitName(el.renameInput, el.renameSubmit, el.renameError)) return;
    setIdentity(true, name);
    closeRename();
    refreshList();
    feed.presenceNow();
  });

  // --- Settings and people panels -------------------------------------------

  function setSettingsOpen(open, focusToggle = false) {
    el.settings.hidden = !open;
    el.settingsToggle.setAttribute('aria-expanded', String(open));
    if (open) { buildZones(); notifyShow(); }
    if (!open && focusToggle) el.settingsToggle.focus();
  }

  el.settingsToggle.addEventListener('click', () => setSettingsOpen(el.settings.hidden));
  el.settingsClose.addEventListener('click', () => setSettingsOpen(false, true));
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape' || el.settings.hidden || ev.defaultPrevented) return;
    const inside = el.settings.contains(document.activeElement) || document.activeElement === el.settingsToggle;
    ev.preventDefault();
    setSettingsOpen(false, inside);
  });
  document.addEventListener('pointerdown', (ev) => {
    if (el.settings.hidden) return;
    if (el.settings.contains(ev.target) || el.settingsToggle.contains(ev.target)) return;
    setSettingsOpen(false);
  });

  el.peopleToggle.addEventListener('click', () => {
    const open = !document.body.classList.contains('people-open');
    document.body.classList.toggle('people-open', open);
    el.peopleToggle.setAttribute('aria-expanded', String(open));
  });

  // --- Light or dark --------------------------------------------------------

  function applyTheme(theme) {
    if (theme === 'light' || theme === 'dark') document.documentElement.dataset.theme = theme;
    else delete document.documentElement.dataset.theme;
    for (const r of document.querySelectorAll('input[name="theme"]')) r.checked = r.value === (theme || 'system');
  }

  applyTheme(load(KEY.theme));
  document.getElementById('theme').addEventListener('change', (ev) => {
    const theme = ev.target.value === 'system' ? null : ev.target.value;
    save(KEY.theme, theme);
    applyTheme(theme);
  });

  // --- Time zone ------------------------------------------------------------

  // Older names that browsers still report, and the names people search for.
  const RENAMED = {
    'Africa/Asmera': 'Africa/Asmara', 'America/Buenos_Aires': 'America/Argentina/Buenos_Aires',
    'America/Catamarca': 'America/Argentina/Catamarca', 'America/Cordoba': 'America/Argentina/Cordoba',
    'America/Godthab': 'America/Nuuk', 'America/Indianapolis': 'America/Indiana/Indianapolis',
    'America/Jujuy': 'America/Argentina/Jujuy', 'America/Louisville': 'America/Kentucky/Louisville',
    'America/Mendoza': 'America/Argentina/Mendoza', 'Asia/Calcutta': 'Asia/Kolkata',
    'Asia/Katmandu': 'Asia/Kathmandu', 'Asia/Rangoon': 'Asia/Yangon', 'Asia/Saigon': 'Asia/Ho_Chi_Minh',
    'Atlantic/Faeroe': 'Atlantic/Faroe', 'Europe/Kiev': 'Europe/Kyiv', 'Pacific/Enderbury': 'Pacific/Kanton',
    'Pacific/Ponape': 'Pacific/Pohnpei', 'Pacific/Truk': 'Pacific/Chuuk',
  };

  function browserZone() {
    let zone = 'UTC';
    try { zone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC'; } catch (e) { /* UTC */ }
    return RENAMED[zone] || zone;
  }

  function zoneOffset(zone) {
    try {
      const parts = new Intl.DateTimeFormat('en-US', { timeZone: zone, timeZoneName: 'longOffset' })
        .formatToParts(new Date());
      const v = (parts.find((p) => p.type === 'timeZoneName') || {}).value || 'GMT';
      return v === 'GMT' ? 'UTC+00:00' : v.replace('GMT', 'UTC');
    } catch (e) {
      return '';
    }
  }

  const zoneLabel = (zone) => zone.replace(/_/g, ' ');

  // The zone in which the server writes the times of the list.
  const shownZone = () => (state.registered ? state.zone || 'America/New_York' : localZone || 'UTC');

  function setZone(zone) {
    state.zone = zone;
    save(KEY.zone, zone);
    showZone();
  }

  function showZone() {
    const zone = shownZone();
    const offset = zoneOffset(zone);
    const own = !state.zone && zone === browserZone() ? ', your browser’s zone' : '';
    el.zoneLine.textContent = state.registered
      ? `Times in ${zoneLabel(zone)} (${offset})`
      : `Times in ${zoneLabel(zone)} (${offset})${own || ', converted by your browser'}`;
    el.zoneState.textContent = state.registered
      ? `Times are shown in ${zoneLabel(zone)} (${offset}).`
      : `Times are shown in ${zoneLabel(zone)} (${offset}): your browser converts them from the server’s UTC. ` +
        'Once you join, the server shows them in this zone.';
    relabelDays();
  }

  let zoneItems = null;

  function buildZones() {
    if (zoneItems) return;
    let zones = [];
    try { zones = Intl.supportedValuesOf('timeZone'); } catch (e) { zones = []; }
    const set = new Set(zones.map((z) => RENAMED[z] || z));
    set.add('UTC');
    set.add(browserZone());
    if (state.zone) set.add(state.zone);
    zoneItems = [...set].map((zone) => {
      const slash = zone.indexOf('/');
      const region = slash < 0 ? 'Universal' : zone.slice(0, slash);
      const city = slash < 0 ? zone : zone.slice(slash + 1).replace(/\//g, ' – ').replace(/_/g, ' ');
      const offset = zoneOffset(zone);
      const hours = offset.replace(/^UTC([+-])0?(\d+):00$/, '$1$2');
      const search = `${zone} ${zoneLabel(zone)} ${city} ${offset} ${offset.replace('UTC', 'GMT')} ${hours} utc${hours}`
        .toLowerCase();
      return { zone, region, city, offset, search };
    }).sort((a, b) => a.region.localeCompare(b.region) || a.city.localeCompare(b.city));
    renderZones();
  }

  function renderZones() {
    const words = el.zoneSearch.value.toLowerCase().replace(/_/g, ' ').split(/\s+/).filter(Boolean);
    const match = (it) => words.every((w) => it.search.includes(w));
    const found = zoneItems.filter(match);
    const own = zoneItems.find((it) => it.zone === browserZone());
    const groups = [];
    if (own && match(own)) groups.push(['Your browser’s zone', [own], true]);
    let current = null;
    for (const it of found) {
      if (!current || current[0] !== it.region) { current = [it.region, [], false]; groups.push(current); }
      current[1].push(it);
    }
    const frag = document.createDocumentFragment();
    for (const [label, items, whole] of groups) {
      const g = document.createElement('optgroup');
      g.label = label;
      for (const it of items) {
        const o = document.createElement('option');
        o.value = it.zone;
        o.textContent = `${whole ? zoneLabel(it.zone) : it.city} (${it.offset})`;
        g.append(o);
      }
      frag.append(g);
    }
    el.zoneList.replaceChildren(frag);
    const want = state.registered ? shownZone() : state.zone || browserZone();
    if (found.some((it) => it.zone === want)) el.zoneList.value = want;
    else if (el.zoneList.options.length) el.zoneList.selectedIndex = 0;
    el.zoneFound.textContent = found.length
      ? `${found.length} ${found.length === 1 ? 'zone' : 'zones'}${words.length ? ' match' : ''}`
      : `No zone matches “${el.zoneSearch.value}”.`;
    el.zoneApply.disabled = !found.length;
  }

  async function applyZone() {
    const zone = el.zoneList.value;
    if (!zone) return;
    showError(el.zoneError, '');
    if (!state.registered) {
      if (setLocalZone(zone)) refreshList();
      setZone(zone);
      el.zoneFound.textContent = `Times are now shown in ${zoneLabel(zone)}.`;
      return;
    }
    el.zoneApply.disabled = true;
    const r = await api('POST', '/timezone', { timezone: zone });
    el.zoneApply.disabled = false;
    if (!r.ok) { showError(el.zoneError, `Time zone not changed: ${r.error}`, r.status === 0); return; }
    setZone(zone);
    el.zoneFound.textContent = `Times are now shown in ${zoneLabel(zone)}.`;
    refreshList();
  }

  el.zoneSearch.addEventListener('input', renderZones);
  el.zoneSearch.addEventListener('keydown', (ev) => {
    if (ev.key === 'ArrowDown' && el.zoneList.options.length) {
      ev.preventDefault();
      el.zoneList.focus();
    } else if (ev.key === 'Enter') {
      ev.preventDefault();
      applyZone();
    }
  });
  el.zoneList.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') { ev.preventDefault(); applyZone(); }
  });
  el.zoneList.addEventListener('dblclick', applyZone);
  el.zoneApply.addEventListener('click', applyZone);

  // --- Dates ------------------------------------------------------------------

  const dayNames = new Map();     // 'YYYY-MM-DD' -> 'Friday, 1 March 2024'
  let dayFormat = null;

  function dayName(key) {
    let name = dayNames.get(key);
    if (name === undefined) {
      const [y, m, d] = key.split('-').map(Number);
      dayFormat = dayFormat || new Intl.DateTimeFormat(undefined, {
        timeZone: 'UTC', weekday: 'long', year: 'numeric', month: 'long', day: 'numeric',
      });
      name = Number.isFinite(y + m + d) ? dayFormat.format(new Date(Date.UTC(y, m - 1, d))) : key;
      dayNames.set(key, name);
    }
    return name;
  }

  function todayKey() {
    if (shownZone() === 'UTC') return new Date().toISOString().slice(0, 10);
    try {
      return new Intl.DateTimeFormat('en-CA', { timeZone: shownZone() }).format(new Date());
    } catch (e) {
      return new Date().toISOString().slice(0, 10);
    }
  }

  function shiftDay(key, days) {
    const [y, m, d] = key.split('-').map(Number);
    return new Date(Date.UTC(y, m - 1, d + days)).toISOString().slice(0, 10);
  }

  let today = '';
  function dayLabel(key) {
    if (key === today) return 'Today';
    if (key === shiftDay(today, -1)) return 'Yesterday';
    return dayName(key);
  }

  function relabelDays() {
    today = todayKey();
    for (const e of entries) if (e.sep) e.sep.firstChild.textContent = dayLabel(e.day);
  }

  // "YYYY-MM-DD HH:MM:SS" -> minutes, comparing wall times of one zone.
  function minuteOf(time) {
    const m = /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d)/.exec(time);
    return m ? Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]) / 60000 : NaN;
  }

  // --- Messages -------------------------------------------------------------

  let entries = [];               // in list order: {id, sender, time, content, li, ...}
  let byId = new Map();
  let mentionRe = null;
  let roving = null;              // the message that takes the list's one tab stop
  // The newest message id seen on an earlier visit, and the first newer one
  // from someone else (undefined: not looked for yet; null: none).
  const seenAtStart = Number(load(KEY.seen)) || 0;
  let unreadFrom;
  let firstRender = true;
  let started = false;            // the first list is on screen

  const URL_RE = /https?:\/\/[^\s<>"'`]+/gi;

  // Leaves off closing punctuation that ends a sentence, and a closing
  // bracket that has no opening one inside the link.
  function trimUrl(url) {
    for (;;) {
      const last = url[url.length - 1];
      if ('.,;:!?'.includes(last)) { url = url.slice(0, -1); continue; }
      if (last === ')' && (url.match(/\(/g) || []).length < (url.match(/\)/g) || []).length) {
        url = url.slice(0, -1);
        continue;
      }
      return url;
    }
  }

  function safeHref(text) {
    try {
      const u = new URL(text);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
    } catch (e) {
      return null;
    }
  }

  // A few dozen :shortcodes: of the common emoji.
  const EMOJI = {
    smile: '😄', grin: '😁', joy: '😂', laughing: '😆', wink: '😉', blush: '😊', heart_eyes: '😍',
    thinking: '🤔', neutral_face: '😐', sweat_smile: '😅', cry: '😢', sob: '😭', angry: '😠',
    scream: '😱', sunglasses: '😎', confused: '😕', upside_down: '🙃', slightly_smiling_face: '🙂',
    wave: '👋', thumbsup: '👍', '+1': '👍', thumbsdown: '👎', '-1': '👎', clap: '👏', pray: '🙏',
    ok_hand: '👌', raised_hands: '🙌', muscle: '💪', eyes: '👀', heart: '❤️', broken_heart: '💔',
    fire: '🔥', tada: '🎉', sparkles: '✨', star: '⭐', rocket: '🚀', '100': '💯', check: '✅',
    x: '❌', warning: '⚠️', question: '❓', coffee: '☕', pizza: '🍕', beer: '🍺', cake: '🎂',
    sun: '☀️', rain: '🌧️', bug: '🐛', zap: '⚡', bulb: '💡', memo: '📝', calendar: '📅',
  };
  const SHORTCODE_RE = /:([a-z0-9_+-]+):/g;

  function appendPlain(parent, text) {
    parent.append(text.includes(':') ? text.replace(SHORTCODE_RE, (m, n) => EMOJI[n] || m) : text);
  }

  function appendMentions(parent, text) {
    if (!mentionRe) { appendPlain(parent, text); return; }
    let rest = text;
    for (;;) {
      const m = mentionRe.exec(rest);
      if (!m) break;
      const at = m.index + m[1].length;
      if (at > 0) appendPlain(parent, rest.slice(0, at));
      const mark = document.createElement('mark');
      mark.textContent = m[2];
      parent.append(mark);
      rest = rest.slice(at + m[2].length);
    }
    if (rest) appendPlain(parent, rest);
  }

  // http and https links and mentions of the reader's name, as elements
  // around text nodes.
  function appendLinked(parent, text) {
    if (!/https?:\/\//i.test(text)) { appendMentions(parent, text); return; }
    let last = 0;
    for (const m of text.matchAll(URL_RE)) {
      const url = trimUrl(m[0]);
      const href = url.length > 8 ? safeHref(url) : null;
      if (!href) continue;
      if (m.index > last) appendMentions(parent, text.slice(last, m.index));
      const a = document.createElement('a');
      a.href = href;
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      a.textContent = url;
      parent.append(a);
      last = m.index + url.length;
    }
    if (last < text.length) appendMentions(parent, text.slice(last));
  }

  const EMPHASIS_RE = /\*\*(?=\S)([^*\n]*?\S)\*\*|\*(?=[^\s*])([^*\n]*?[^\s*])?\*/g;

  function appendEmphasis(parent, text) {
    if (!text.includes('*')) { appendLinked(parent, text); return; }
    let last = 0;
    for (const m of text.matchAll(EMPHASIS_RE)) {
      const inner = m[1] ?? m[2];
      if (inner === undefined) continue;
      if (m.index > last) appendLinked(parent, text.slice(last, m.index));
      const em = document.createElement(m[1] !== undefined ? 'strong' : 'em');
      appendLinked(em, inner);
      parent.append(em);
      last = m.index + m[0].length;
    }
    if (last < text.length) appendLinked(parent, text.slice(last));
  }

  // `code` first: what it holds is shown as typed.
  function appendInline(parent, text) {
    if (!text.includes('`')) { appendEmphasis(parent, text); return; }
    let last = 0;
    for (const m of text.matchAll(/`([^`\n]+)`/g)) {
      if (m.index > last) appendEmphasis(parent, text.slice(last, m.index));
      const code = document.createElement('code');
      code.textContent = m[1];
      parent.append(code);
      last = m.index + m[0].length;
    }
    if (last < text.length) appendEmphasis(parent, text.slice(last));
  }

  const FORMAT_RE = /[`*]|(^|\n)>|:[a-z0-9_+-]+:|https?:\/\//i;   // anything to format at all
  const FENCE_RE = /^ {0,3}```/;
  const QUOTE_RE = /^>( |$)/;
  const QUOTED_RE = /^([A-Za-z0-9_]+): (.+)$/;

  // A message's text as the chats format it: ``` fenced code, > quotes,
  // `code`, **bold**, *italic*, links, mentions, :shortcodes:. Built with
  // DOM calls around text nodes; markup that forms no pair stays as typed,
  // and HTML is never read from the message.
  function fillText(box, text) {
    box.textContent = '';
    if (!FORMAT_RE.test(text) && !(mentionRe && mentionRe.test(text))) {
      box.textContent = text;
      return;
    }
    const lines = text.split('\n');
    let para = [];
    const flush = () => {
      if (!para.length) return;
      const p = document.createElement('p');
      appendInline(p, para.join('\n'));
      box.append(p);
      para = [];
    };
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      if (FENCE_RE.test(line)) {
        let end = i + 1;
        while (end < lines.length && !/^ {0,3}```\s*$/.test(lines[end])) end++;
        if (end < lines.length) {
          flush();
          const pre = document.createElement('pre');
          const code = document.createElement('code');
          code.textContent = lines.slice(i + 1, end).join('\n');
          pre.append(code);
          box.append(pre);
          i = end;
          continue;
        }
      }
      if (QUOTE_RE.test(line)) {
        flush();
        const quoted = [];
        while (i < lines.length && QUOTE_RE.test(lines[i])) quoted.push(lines[i++].replace(/^> ?/, ''));
        i--;
        const q = document.createElement('blockquote');
        const who = QUOTED_RE.exec(quoted[0]);
        if (who) {
          // A reply: the name leads back to the quoted message.
          const jump = document.createElement('button');
          jump.type = 'button';
          jump.className = 'quote-jump';
          jump.dataset.name = who[1];
          jump.dataset.text = who[2].replace(/…$/, '');
          jump.textContent = `${who[1]}:`;
          jump.setAttribute('aria-label', `${who[1]}: show the quoted message`);
          q.append(jump, ' ');
          appendInline(q, [who[2], ...quoted.slice(1)].join('\n'));
        } else {
          appendInline(q, quoted.join('\n'));
        }
        box.append(q);
        continue;
      }
      para.push(line);
    }
    flush();
    if (box.childNodes.length === 1 && box.firstChild.tagName === 'P') box.firstChild.replaceWith(...box.firstChild.childNodes);
  }

  const LONG_LINES = 20;
  const LONG_CHARS = 2400;

  function flagsOf(e) {
    const own = state.registered && state.name !== '' && e.sender === state.name;
    return { own, mention: !own && mentionRe !== null && mentionRe.test(e.content) };
  }

  // --- Senders: a stable colour and initials per name ---------------------------

  const senderLooks = new Map();

  function hueOf(name) {
    let h = 2166136261;
    for (let i = 0; i < name.length; i++) { h ^= name.charCodeAt(i); h = Math.imul(h, 16777619); }
    return (h >>> 0) % 360;
  }

  function luminance(h, sat, l) {
    const a = sat * Math.min(l, 1 - l);
    const f = (n) => {
      const k = (n + h / 30) % 12;
      const v = l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
      return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * f(0) + 0.7152 * f(8) + 0.0722 * f(4);
  }

  // One hue per name; in the light theme dark enough for white initials and
  // for the name on the light page (4.5:1), in the dark one light enough
  // for dark initials and the name on the dark page.
  function senderLook(name) {
    let look = senderLooks.get(name);
    if (look) return look;
    const h = hueOf(name);
    let light = 0.5;
    while (luminance(h, 0.65, light) > 0.125) light -= 0.005;
    let dark = 0.55;
    while (luminance(h, 0.7, dark) < 0.34) dark += 0.005;
    const words = name.replace(/([a-z])([A-Z])/g, '$1 $2').split(/[_\s\d]+/).filter(Boolean);
    const initials = (words.length > 1 ? words[0][0] + words[1][0] : (words[0] || name || '?').slice(0, 2))
      .toUpperCase();
    look = {
      initials: name ? initials : '?',
      colour: name
        ? `light-dark(hsl(${h} 65% ${(light * 100).toFixed(1)}%), hsl(${h} 70% ${(dark * 100).toFixed(1)}%))`
        : '',
    };
    senderLooks.set(name, look);
    return look;
  }

  // The bar's buttons are icons the style sheet draws, named by their label.
  function barButton(cls, label) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    b.setAttribute('aria-label', label);
    b.title = label;
    return b;
  }

  // The elements of one message, made once and cloned for each: cloning is
  // far cheaper than building a long history element by element.
  let itemTemplate = null;

  function makeItemTemplate() {
    const li = document.createElement('li');
    li.className = 'msg';
    li.tabIndex = -1;
    const avatar = document.createElement('span');
    avatar.className = 'avatar';
    avatar.setAttribute('aria-hidden', 'true');
    const meta = document.createElement('div');
    meta.className = 'meta';
    const sender = document.createElement('span');
    sender.className = 'sender';
    const time = document.createElement('time');
    time.className = 'time';
    const short = document.createElement('span');
    short.className = 't-short';
    const long = document.createElement('span');
    long.className = 't-long';
    time.append(short, long);
    meta.append(sender, ' ', time);
    const row = document.createElement('div');
    row.className = 'row';
    const bubble = document.createElement('div');
    bubble.className = 'bubble';
    const text = document.createElement('div');
    text.className = 'text';
    bubble.append(text);
    const side = document.createElement('div');
    side.className = 'side';
    const stamp = document.createElement('span');
    stamp.className = 'stamp';
    stamp.setAttribute('aria-hidden', 'true');
    const bar = document.createElement('div');
    bar.className = 'bar';
    bar.setAttribute('role', 'group');
    bar.setAttribute('aria-label', 'Message actions');
    const reply = barButton('reply', 'Reply');
    const link = document.createElement('a');
    link.className = 'permalink';
    link.setAttribute('aria-label', 'Link to this message');
    link.title = 'Link to this message';
    bar.append(reply, link);
    side.append(stamp, bar);
    row.append(bubble, side);
    li.append(avatar, meta, row);
    return li;
  }

  function buildItem(e) {
    itemTemplate = itemTemplate || makeItemTemplate();
    const li = itemTemplate.cloneNode(true);
    li.id = `m-${e.id}`;
    li.dataset.id = e.id;
    const [avatar, meta, row] = li.children;
    const time = meta.lastChild;
    const [bubble, side] = row.children;
    const [stamp, bar] = side.children;
    bar.lastChild.href = `#m-${e.id}`;
    e.li = li;
    e.parts = {
      avatar, sender: meta.firstChild, time, short: time.firstChild, long: time.lastChild,
      bubble, text: bubble.firstChild, side, stamp, bar, more: null, del: null,
    };
    e.shown = { own: false, mention: false, cont: false };
    paint(e);
  }


  // Locale-formatted clock times, read from the wall time of the text.
  const clockCache = new Map();
  let clockShort = null;
  let clockLong = null;
  function clock(time, withSeconds) {
    const key = withSeconds ? time.slice(11) : time.slice(11, 16);
    let v = clockCache.get(key);
    if (v === undefined) {
      if (!clockShort) {
        // Two-digit hours where the locale's clock runs to 23, as its users write them.
        const probe = new Intl.DateTimeFormat(undefined, { hour: 'numeric' }).resolvedOptions().hourCycle;
        const hour = probe === 'h23' || probe === 'h24' ? '2-digit' : 'numeric';
        clockShort = new Intl.DateTimeFormat(undefined, { timeZone: 'UTC', hour, minute: '2-digit' });
        clockLong = new Intl.DateTimeFormat(undefined, { timeZone: 'UTC', hour, minute: '2-digit', second: '2-digit' });
      }
      const m = /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)$/.exec(time);
      v = (withSeconds ? clockLong : clockShort).format(Date.UTC(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
      clockCache.set(key, v);
    }
    return v;
  }

  // Writes an entry's fields into its element.
  function paint(e) {
    const p = e.parts;
    const look = senderLook(e.sender);
    p.sender.textContent = e.sender || 'unknown';
    p.sender.classList.toggle('nameless', !e.sender);
    p.avatar.textContent = look.initials;
    e.li.style.setProperty('--who', look.colour || 'var(--muted)');
    e.li.dataset.sender = e.sender;
    const valid = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(e.time);
    p.time.dateTime = valid ? e.time.replace(' ', 'T') : '';
    p.short.textContent = valid ? clock(e.time, false) : e.time;
    p.stamp.textContent = p.short.textContent;
    p.long.textContent = valid ? `${dayName(e.day)}, ${clock(e.time, true)}` : e.time;
    p.time.title = p.long.textContent;
    p.stamp.title = p.long.textContent;
    const f = flagsOf(e);
    fillText(p.text, e.content);
    const long = e.content.length > LONG_CHARS || e.content.split('\n', LONG_LINES + 1).length > LONG_LINES;
    p.bubble.classList.toggle('long', long);
    if (long && !p.more) {
      p.more = document.createElement('button');
      p.more.type = 'button';
      p.more.className = 'more secondary small';
      p.more.setAttribute('aria-expanded', 'false');
      p.more.textContent = 'Show more';
      p.bubble.append(p.more);
    } else if (!long && p.more) {
      p.more.remove();
      p.more = null;
      p.bubble.classList.remove('expanded');
    }
    e.li.classList.toggle('mention', f.mention);
    e.shown.mention = f.mention;
    style(e, f);
  }

  // Own and mention marks, which change with the reader's name.
  function style(e, f = flagsOf(e)) {
    const s = e.shown;
    if (f.mention !== s.mention) {
      e.li.classList.toggle('mention', f.mention);
      if (s.mention || f.mention) fillText(e.parts.text, e.content);
      s.mention = f.mention;
    }
    if (f.own !== s.own) {
      e.li.classList.toggle('own', f.own);
      if (f.own) {
        const del = barButton('delete', `Delete message from ${e.parts.short.textContent}`);
        e.parts.bar.append(del);
        e.parts.del = del;
      } else {
        if (e.parts.del) e.parts.del.remove();
        e.parts.del = null;
        const c = e.li.querySelector('.confirm');
        if (c) c.remove();
      }
      s.own = f.own;
    }
  }

  function restyleAll() {
    for (const e of entries) if (e.li) style(e);
  }

  // Grouping under one header and the day separators, from the data alone.
  function regroup() {
    let prev = null;
    for (const e of entries) {
      e.newDay = !prev || prev.day !== e.day;
      e.cont = !e.newDay && prev.sender === e.sender && e.id !== unreadFrom &&
        e.minute - prev.minute >= 0 && e.minute - prev.minute <= GROUP_GAP_MIN;
      prev = e;
    }
  }

  function syncGroup(e) {
    if (e.cont !== e.shown.cont) {
      e.li.classList.toggle('cont', e.cont);
      e.shown.cont = e.cont;
    }
    if (e.newDay && !e.sep) {
      e.sep = document.createElement('li');
      e.sep.className = 'day';
      const span = document.createElement('span');
      span.textContent = dayLabel(e.day);
      e.sep.append(span);
    } else if (e.newDay && e.sep.dataset.day !== e.day) {
      e.sep.firstChild.textContent = dayLabel(e.day);
    } else if (!e.newDay && e.sep) {
      e.sep.remove();
      e.sep = null;
    }
    if (e.sep && e.sep.dataset.day !== e.day) e.sep.dataset.day = e.day;
    if (e.id === unreadFrom && !e.mark) {
      e.mark = document.createElement('li');
      e.mark.className = 'unread-mark';
      const span = document.createElement('span');
      span.textContent = 'New since you left';
      e.mark.append(span);
    }
  }

  // The nodes of an entry in list order: its day separator, the divider of
  // what is new since the last visit, the message.
  const nodesOf = (e) => (e.sep || e.mark ? [e.sep, e.mark, e.li].filter(Boolean) : [e.li]);

  function newEntry(m) {
    const time = localTime(m.time);
    return {
      ...m, raw: m.time, time, conv: localZone, day: time.slice(0, 10), minute: minuteOf(time),
      li: null, sep: null, mark: null,
    };
  }

  // Guests get the server's times in UTC, which are exact: the page shows
  // them in the browser's zone, or in the one chosen before joining.
  let localZone = null;            // the zone UTC times are converted into, or null
  let localFormat = null;
  const localCache = new Map();    // 'YYYY-MM-DD HH:MM' in UTC -> the same in localZone

  function setLocalZone(zone) {
    if (zone === localZone) return false;
    localZone = zone;
    localCache.clear();
    localFormat = null;
    try {
      if (zone) {
        localFormat = new Intl.DateTimeFormat('en-GB', {
          timeZone: zone, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit',
          hour: '2-digit', minute: '2-digit',
        });
      }
    } catch (err) {
      localZone = null;
    }
    return true;
  }

  function localTime(utc) {
    if (!localFormat) return utc;
    const m = /^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d)(:\d\d)$/.exec(utc);
    if (!m) return utc;
    const key = utc.slice(0, 16);
    let v = localCache.get(key);
    if (v === undefined) {
      const p = {};
      for (const x of localFormat.formatToParts(Date.UTC(+m[1], m[2] - 1, +m[3], +m[4], +m[5]))) p[x.type] = x.value;
      v = `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute}`;
      localCache.set(key, v);
    }
    return v + m[6];
  }

  // Brings the list on screen to `list` (the window, oldest first), touching
  // only what changed.
  function applyList(list) {
    const initial = firstRender;
    firstRender = false;
    const stick = initial || state.stuck;
    const seen = new Set();
    const next = [];
    const fresh = [];
    for (const m of list) {
      if (seen.has(m.id)) continue;  // a message listed once per user row of its address
      seen.add(m.id);
      let e = byId.get(m.id);
      if (e) {
        if (e.sender !== m.sender || e.raw !== m.time || e.conv !== localZone || e.content !== m.content) {
          Object.assign(e, newEntry(m), { li: e.li, sep: e.sep, mark: e.mark });
          e.dirty = true;
        }
      } else {
        e = newEntry(m);
        if (!initial && Number(m.id) > state.newestId) fresh.push(e);
      }
      next.push(e);
    }
    const focused = document.activeElement;
    let lostFocusAt = -1;
    entries.forEach((e, i) => {
      if (seen.has(e.id) || !e.li) return;
      if (e.li.contains(focused)) lostFocusAt = i;
      if (e.li === roving) roving = null;
      if (e.li === tapped) tapped = null;
      for (const node of nodesOf(e)) node.remove();
    });
    entries = next;
    byId = new Map(next.map((e) => [e.id, e]));
    today = todayKey();
    findUnread(!feed.hasOlder());
    regroup();

    let cursor = el.edge;
    for (const e of entries) {
      if (!e.li) buildItem(e);
      else if (e.dirty) { paint(e); e.dirty = false; }
      syncGroup(e);
      for (const node of nodesOf(e)) {
        const want = cursor.nextSibling;
        if (want !== node) el.list.insertBefore(node, want);
        cursor = node;
      }
    }
    if (initial && entries.length) entries[entries.length - 1].parts.text.setAttribute('elementtiming', 'newest');

    el.empty.hidden = entries.length > 0 || outbox.length > 0 || sentShown.length > 0;
    for (const e of entries) state.newestId = Math.max(state.newestId, Number(e.id));
    if (!roving || !roving.isConnected || !el.list.contains(document.activeElement)) setRoving(lastItem());
    if (lostFocusAt >= 0) {
      const near = entries[Math.min(lostFocusAt, entries.length - 1)];
      if (near && near.li) near.li.focus({ preventScroll: true }); else el.input.focus();
    }

    const others = fresh.filter((e) => !flagsOf(e).own);
    if (others.length) arrived(others);
    if (stick || (fresh.length && !others.length)) scrollToBottom();
    else if (others.length) { state.below += others.length; showMarker(); }
    noteSeen();

    if (initial) {
      requestAnimationFrame(() => setTimeout(() => {
        performance.mark('parley-newest-shown');
        performance.mark('parley-history-built');
        afterFirstList();
        historyBuilt();
      }, 0));
    }
  }

  function lastItem() {
    for (let i = entries.length - 1; i >= 0; i--) if (entries[i].li) return entries[i].li;
    return null;
  }

  function setRoving(li) {
    if (roving === li) return;
    if (roving) roving.tabIndex = -1;
    roving = li;
    if (li) li.tabIndex = 0;
  }

  // At the newest message: the bottom of a window that ends with it.
  function atBottom() {
    const l = el.list;
    return feed.atNewest() && l.scrollHeight - l.scrollTop - l.clientHeight <= BOTTOM_SLACK_PX;
  }

  function scrollToBottom() {
    if (!feed.atNewest()) { feed.goNewest(); return; }
    el.list.scrollTop = el.list.scrollHeight;
    state.stuck = true;
    state.below = 0;
    el.marker.hidden = true;
    noteSeen();
  }

  // "Jump to latest", with the number of messages that arrived below.
  function showMarker() {
    el.marker.hidden = false;
    el.markerText.textContent = state.below
      ? `Jump to latest: ${state.below} new ${state.below === 1 ? 'message' : 'messages'}`
      : 'Jump to latest';
  }

  function findUnread(complete) {
    if (unreadFrom !== undefined) return;
    if (!seenAtStart || !entries.length) { unreadFrom = null; return; }
    const i = entries.findIndex((e) => Number(e.id) > seenAtStart && !flagsOf(e).own);
    if (i === 0 && !complete) return;  // older ones may be newer than the last visit too
    unreadFrom = i < 0 ? null : entries[i].id;
  }

  // The newest message on screen while the reader looks at the bottom of
  // the list counts as seen on the next visit.
  function noteSeen() {
    if (document.hidden || !state.stuck || !state.newestId) return;
    if (state.newestId !== state.savedSeen) {
      state.savedSeen = state.newestId;
      save(KEY.seen, String(state.newestId));
    }
  }

  el.list.addEventListener('scroll', () => {
    state.stuck = atBottom();
    if (state.stuck) { state.below = 0; el.marker.hidden = true; noteSeen(); } else if (el.marker.hidden) showMarker();
    feed.scrolled();
  }, { passive: true });
  // Banners, notices and the growing message box change the list's height; a
  // reader who was at the newest message stays there.
  new ResizeObserver(() => { if (state.stuck) el.list.scrollTop = el.list.scrollHeight; })
    .observe(el.list);
  el.marker.addEventListener('click', async () => {
    if (!feed.atNewest()) await feed.goNewest();
    scrollToBottom();
    const li = lastItem();
    if (li) { setRoving(li); li.focus({ preventScroll: true }); }
  });

  // Keyboard: the list is one tab stop; arrows move between messages.
  function step(li, dir) {
    let n = li;
    do { n = dir > 0 ? n.nextElementSibling : n.previousElementSibling; } while (n && !n.classList.contains('msg'));
    return n;
  }

  el.list.addEventListener('keydown', (ev) => {
    const li = ev.target;
    if (!(li instanceof HTMLLIElement) || !li.classList.contains('msg')) return;
    let to = null;
    if (ev.key === 'ArrowUp' || ev.key === 'ArrowDown') to = step(li, ev.key === 'ArrowUp' ? -1 : 1);
    else if (ev.key === 'PageUp' || ev.key === 'PageDown') {
      to = li;
      for (let i = 0; i < 10; i++) to = step(to, ev.key === 'PageUp' ? -1 : 1) || to;
    } else if (ev.key === 'Home') to = el.list.querySelector('li.msg');
    else if (ev.key === 'End') to = lastItem();
    else if ((ev.key === 'Delete' || ev.key === 'Backspace') && li.classList.contains('own')) {
      ev.preventDefault();
      askDelete(li);
      return;
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      if (!el.input.disabled) el.input.focus(); else el.nameInput.focus();
      return;
    } else return;
    ev.preventDefault();
    if (to && to !== li) { setRoving(to); to.focus(); }
  });

  el.list.addEventListener('focusin', (ev) => {
    const li = ev.target.closest && ev.target.closest('li.msg');
    if (li) setRoving(li);
  });

  // A tap (or click) on a message shows its time and actions, in place:
  // nothing around it moves.
  let tapped = null;
  el.list.addEventListener('click', (ev) => {
    const li = ev.target.closest('li.msg');
    const hit = (sel) => ev.target.closest(sel);
    if (hit('button.delete')) { askDelete(li); return; }
    if (hit('button.reply')) { replyTo(li); return; }
    if (hit('a.permalink')) {
      ev.preventDefault();
      history.replaceState(null, '', `#m-${li.dataset.id}`);
      goTo(li.dataset.id);
      return;
    }
    if (hit('button.quote-jump')) { jumpToQuoted(li, hit('button.quote-jump')); return; }
    if (hit('button.more')) {
      const b = hit('button.more');
      const open = b.getAttribute('aria-expanded') !== 'true';
      b.setAttribute('aria-expanded', String(open));
      b.textContent = open ? 'Show less' : 'Show more';
      b.closest('.bubble').classList.toggle('expanded', open);
      if (!open) li.scrollIntoView({ block: 'nearest' });
      return;
    }
    if (hit('a, button, .confirm')) return;
    if (tapped && tapped !== li) tapped.classList.remove('tapped');
    tapped = li && !li.classList.contains('tapped') ? li : null;
    if (li) li.classList.toggle('tapped', tapped === li);
  });

  // --- Replies and links to messages -------------------------------------------

  const firstLine = (text) => (text.split('\n').find((l) => l.trim() !== '' && !QUOTE_RE.test(l)) || '').trim();

  // Starts a reply: "> name: first line" above what the box holds.
  function replyTo(li) {
    const e = li && byId.get(li.dataset.id);
    if (!e || el.input.disabled) return;
    let line = firstLine(e.content);
    if (line.length > 80) line = `${line.slice(0, 79)}…`;
    const quote = `> ${e.sender || 'unknown'}: ${line}\n`;
    el.input.value = quote + el.input.value;
    save(KEY.draft, el.input.value);
    fitInput();
    updateSend();
    el.input.focus();
    el.input.setSelectionRange(el.input.value.length, el.input.value.length);
  }

  // The message a reply quotes: the latest one before it from that sender
  // whose first line starts with the quoted text.
  function jumpToQuoted(li, jump) {
    const at = entries.indexOf(byId.get(li.dataset.id));
    const text = jump.dataset.text;
    for (let i = at - 1; i >= 0; i--) {
      const e = entries[i];
      if (e.sender === jump.dataset.name && firstLine(e.content).startsWith(text)) {
        goTo(e.id);
        return;
      }
    }
    showNotice(feed.hasOlder()
      ? 'The quoted message is not among the messages loaded: scroll up to load older ones.'
      : 'The quoted message is not in the list: it may have been deleted.');
  }

  let goal = null;     // a message asked for by #m-ID that is not built yet

  // Scrolls to a message, highlights it for a moment and focuses it; one
  // that is not loaded is read with the messages around it.
  function goTo(id) {
    const e = byId.get(id);
    if (!e || !e.li) {
      if (!started) { goal = id; return; }
      feed.loadAround(id).then((found) => {
        if (found) goTo(id);
        else showNotice('The linked message is not in the list: it may have been deleted.');
      });
      return;
    }
    goal = null;
    e.li.scrollIntoView({ block: 'center' });
    state.stuck = atBottom();
    if (!state.stuck) showMarker();
    for (const old of el.list.querySelectorAll('li.flash')) old.classList.remove('flash');
    e.li.classList.add('flash');
    setTimeout(() => e.li.classList.remove('flash'), 2500);
    setRoving(e.li);
    e.li.focus({ preventScroll: true });
  }

  function hashTarget() {
    const m = /^#m-(\d+)$/.exec(location.hash);
    return m ? m[1] : null;
  }

  window.addEventListener('hashchange', () => { const id = hashTarget(); if (id) goTo(id); });

  // The first window is on screen.
  function historyBuilt() {
    const id = goal || hashTarget();
    goal = null;
    if (id) goTo(id);
  }

  // --- Deleting -------------------------------------------------------------

  function askDelete(li) {
    if (!li || li.querySelector('.confirm')) return;
    const box = document.createElement('div');
    box.className = 'confirm';
    box.setAttribute('role', 'group');
    box.setAttribute('aria-label', 'Confirm deletion');
    const q = document.createElement('span');
    q.textContent = 'Delete this message?';
    const yes = document.createElement('button');
    yes.type = 'button';
    yes.className = 'danger';
    yes.textContent = 'Yes, delete';
    const no = document.createElement('button');
    no.type = 'button';
    no.className = 'secondary';
    no.textContent = 'Keep';
    const actions = document.createElement('span');
    actions.className = 'actions';
    actions.append(yes, no);
    box.append(q, actions);
    li.append(box);
    li.classList.add('confirming');
    box.scrollIntoView({ block: 'nearest' });
    const close = () => {
      box.remove();
      li.classList.remove('confirming');
      li.focus();
    };
    no.addEventListener('click', close);
    box.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape') { ev.preventDefault(); close(); }
    });
    yes.addEventListener('click', async () => {
      const near = step(li, 1) || step(li, -1);
      yes.disabled = true;
      const r = await api('DELETE', '/messages', { messageId: li.dataset.id });
      if (!r.ok) {
        box.remove();
        li.classList.remove('confirming');
        showNotice(r.error, r.status === 0);
        li.focus();
      }
      if (r.ok) feed.removed(li.dataset.id); else await refreshList();
      if (!li.isConnected && !el.list.contains(document.activeElement)) {
        if (near && near.isConnected) { setRoving(near); near.focus(); } else el.input.focus();
      }
    });
    no.focus();
  }

  function showNotice(text, network = false) {
    el.noticeText.textContent = text;
    if (network) el.noticeText.dataset.network = '1'; else delete el.noticeText.dataset.network;
    el.notice.hidden = false;
  }

  function hideNotice() {
    el.notice.hidden = true;
    delete el.noticeText.dataset.network;
  }

  el.noticeClose.addEventListener('click', hideNotice);

  // --- Posting --------------------------------------------------------------

  // What the reader sent, oldest first. Each is shown at the end of the list
  // at once and sent after the one before it has been answered; a refusal or
  // an outage stops the queue until the reader retries. The box is emptied
  // when a message is queued, so what is typed meanwhile stays apart.
  // A sent one is shown until its message arrives as an event (which may
  // come before the answer to the send) or in a window read after the send.
  const outbox = [];       // {text, li, state: 'waiting' | 'sending' | 'failed', seq, echoed}
  const sentShown = [];    // sent, shown until its message is in the list
  let pumping = false;

  // Touch keyboards have no Shift: there Enter makes a new line and the Send
  // button sends.
  const touchTyping = () => matchMedia('(hover: none) and (pointer: coarse)').matches;

  function fitInput() {
    el.input.style.height = 'auto';
    el.input.style.height = `${el.input.scrollHeight + 2}px`;
  }

  function updateSend() {
    el.send.disabled = !state.registered || el.input.value.trim() === '';
    el.input.enterKeyHint = touchTyping() ? 'enter' : 'send';
  }

  function pendingItem(item) {
    const li = document.createElement('li');
    li.className = 'pending';
    const row = document.createElement('div');
    row.className = 'row';
    const bubble = document.createElement('div');
    bubble.className = 'bubble';
    const text = document.createElement('div');
    text.className = 'text';
    text.textContent = item.text;
    bubble.append(text);
    row.append(bubble);
    const line = document.createElement('p');
    line.className = 'pending-state';
    const said = document.createElement('span');
    line.append(said);
    li.append(row, line);
    item.li = li;
    item.said = said;
    item.line = line;
    return li;
  }

  function setPending(item, st) {
    item.state = st;
    item.li.classList.toggle('failed', st === 'failed');
    item.said.textContent = st === 'sending' ? 'Sending…' : st === 'waiting' ? 'Waiting to send…'
      : st === 'sent' ? 'Sent' : 'Not sent.';
    for (const b of item.line.querySelectorAll('button')) b.remove();
    if (st !== 'failed') return;
    const retry = document.createElement('button');
    retry.type = 'button';
    retry.className = 'secondary small';
    retry.textContent = 'Retry';
    retry.addEventListener('click', () => {
      for (const it of outbox) setPending(it, 'waiting');
      pump();
      el.input.focus();
    });
    const drop = document.createElement('button');
    drop.type = 'button';
    drop.className = 'secondary small';
    drop.textContent = 'Discard';
    drop.setAttribute('aria-label', 'Discard this unsent message');
    drop.addEventListener('click', () => {
      const at = outbox.indexOf(item);
      if (at >= 0) outbox.splice(at, 1);
      saveOutbox();
      item.li.remove();
      if (!outbox.some((it) => it.state === 'failed')) showError(el.composeError, '');
      el.input.focus();
    });
    item.line.append(retry, drop);
  }

  // What is not sent yet survives a reload, as a draft does.
  function saveOutbox() {
    save(KEY.outbox, outbox.length ? JSON.stringify(outbox.map((it) => it.text)) : null);
  }

  function queue(text, st) {
    const item = { text, state: st, seq: 0 };
    outbox.push(item);
    el.list.append(pendingItem(item));
    setPending(item, st);
    el.empty.hidden = true;
    return item;
  }

  function sendMessage() {
    const text = el.input.value;
    if (!state.registered || text.trim() === '') return;
    el.input.value = '';
    save(KEY.draft, null);
    fitInput();
    updateSend();
    closeMentions();
    document.documentElement.classList.remove('keys');
    queue(text, outbox.some((it) => it.state === 'failed') ? 'failed' : 'waiting');
    saveOutbox();
    scrollToBottom();
    pump();
  }

  // Messages a page closed before they were answered: shown as not sent, for
  // the reader to retry or discard (the server may have stored one already).
  function restoreOutbox() {
    let texts = [];
    try { texts = JSON.parse(load(KEY.outbox) || '[]'); } catch (err) { texts = []; }
    if (!Array.isArray(texts)) return;
    for (const text of texts) if (typeof text === 'string' && text !== '') queue(text, 'failed');
    if (outbox.length) scrollToBottom();
  }

  async function pump() {
    if (pumping) return;
    pumping = true;
    while (outbox.length && outbox[0].state !== 'failed') {
      const item = outbox[0];
      setPending(item, 'sending');
      const r = await api('PUT', '/messages', { message: item.text });
      if (!r.ok && item.echoed) {
        // Its message arrived: it was stored although the answer went astray.
        outbox.shift();
        saveOutbox();
        continue;
      }
      if (!r.ok) {
        for (const it of outbox) setPending(it, 'failed');
        const why = r.status === 0 ? `${UNREACHABLE} Your message was not sent: retry when it is back.` : r.error;
        showError(el.composeError, why, r.status === 0);
        if (r.status === 401) loadStatus();
        break;
      }
      showError(el.composeError, '');
      outbox.shift();
      saveOutbox();
      if (!item.echoed) {
        item.seq = feed.listsAsked();
        setPending(item, 'sent');
        sentShown.push(item);
        feed.posted();
      }
    }
    pumping = false;
  }

  // A list asked for after number `seq` holds every message sent before it.
  function listedUpTo(seq) {
    while (sentShown.length && sentShown[0].seq < seq) sentShown.shift().li.remove();
  }

  // The reader's own message `m` has arrived: the first sent (or being
  // sent) one of that text is now shown by it.
  function echoed(m) {
    if (!state.registered || m.sender !== state.name) return;
    const at = sentShown.findIndex((it) => it.text === m.content);
    if (at >= 0) { sentShown.splice(at, 1)[0].li.remove(); return; }
    const item = outbox.find((it) => it.state === 'sending' && !it.echoed && it.text === m.content);
    if (item) { item.echoed = true; item.li.remove(); }
  }

  // A thick ring round the box only for those who reached it with the keys.
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Tab' || ev.key === 'F6') document.documentElement.classList.add('keys');
  }, true);
  document.addEventListener('pointerdown', () => document.documentElement.classList.remove('keys'), true);

  el.compose.addEventListener('submit', (ev) => { ev.preventDefault(); sendMessage(); });
  el.input.addEventListener('keydown', (ev) => {
    if (mentionKey(ev)) return;
    if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing && !touchTyping()) {
      ev.preventDefault();
      sendMessage();
    }
  });
  el.input.addEventListener('input', () => {
    if (!outbox.some((it) => it.state === 'failed')) showError(el.composeError, '');
    save(KEY.draft, el.input.value || null);
    fitInput();
    updateSend();
    offerMentions();
  });

  // --- Mentions -------------------------------------------------------------

  // Typing @ offers the names of the people here and of recent senders;
  // Tab or Enter completes the one picked, the arrows pick, Escape closes.
  let offered = [];
  let picked = 0;
  let offeredAt = null;    // {start, end} of "@partial" in the box

  function mentionAt() {
    const box = el.input;
    if (box.selectionStart !== box.selectionEnd) return null;
    const before = box.value.slice(0, box.selectionStart);
    const m = /(^|[^A-Za-z0-9_@])@([A-Za-z0-9_]*)$/.exec(before);
    return m ? { start: before.length - m[2].length - 1, end: before.length, word: m[2] } : null;
  }

  function mentionNames(word) {
    const names = [...state.presentNames];
    const seen = new Set(names);
    for (let i = entries.length - 1, n = 0; i >= 0 && n < 500; i--, n++) {
      const who = entries[i].sender;
      if (who && !seen.has(who)) { seen.add(who); names.push(who); }
    }
    const w = word.toLowerCase();
    return names.filter((n) => n !== state.name && n.toLowerCase().startsWith(w)).slice(0, 8);
  }

  function offerMentions() {
    const at = mentionAt();
    const names = at ? mentionNames(at.word) : [];
    if (!names.length || (names.length === 1 && names[0] === at.word)) { closeMentions(); return; }
    const was = offered.join(' ');
    offered = names;
    offeredAt = at;
    if (was !== names.join(' ')) picked = 0;
    const items = names.map((n, i) => {
      const li = document.createElement('li');
      li.id = `mention-${i}`;
      li.setAttribute('role', 'option');
      li.setAttribute('aria-selected', String(i === picked));
      const look = senderLook(n);
      const av = document.createElement('span');
      av.className = 'avatar';
      av.setAttribute('aria-hidden', 'true');
      av.textContent = look.initials;
      li.style.setProperty('--who', look.colour);
      const label = document.createElement('span');
      label.className = 'name';
      label.textContent = n;
      li.append(av, label);
      return li;
    });
    el.mentionList.replaceChildren(...items);
    el.mentionList.hidden = false;
    el.input.setAttribute('aria-activedescendant', `mention-${picked}`);
    if (was !== names.join(' ')) {
      el.announcer.textContent = `${names.length} ${names.length === 1 ? 'name' : 'names'}: ${names.join(', ')}. Tab completes.`;
    }
  }

  function closeMentions() {
    if (el.mentionList.hidden) return;
    el.mentionList.hidden = true;
    el.mentionList.replaceChildren();
    el.input.removeAttribute('aria-activedescendant');
    offered = [];
  }

  function pickMention(i) {
    picked = (i + offered.length) % offered.length;
    for (const [j, li] of [...el.mentionList.children].entries()) li.setAttribute('aria-selected', String(j === picked));
    el.input.setAttribute('aria-activedescendant', `mention-${picked}`);
  }

  function completeMention(name) {
    const v = el.input.value;
    const text = `@${name} `;
    el.input.value = v.slice(0, offeredAt.start) + text + v.slice(offeredAt.end).replace(/^ /, '');
    const caret = offeredAt.start + text.length;
    el.input.setSelectionRange(caret, caret);
    closeMentions();
    save(KEY.draft, el.input.value);
    updateSend();
  }

  // The box's keys while names are offered; true when the key was used.
  function mentionKey(ev) {
    if (el.mentionList.hidden || ev.isComposing) return false;
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') pickMention(picked + (ev.key === 'ArrowDown' ? 1 : -1));
    else if ((ev.key === 'Tab' || ev.key === 'Enter') && !ev.shiftKey) completeMention(offered[picked]);
    else if (ev.key === 'Escape') closeMentions();
    else return false;
    ev.preventDefault();
    ev.stopPropagation();
    return true;
  }

  el.mentionList.addEventListener('pointerdown', (ev) => {
    const li = ev.target.closest('li[role="option"]');
    if (!li) return;
    ev.preventDefault();
    completeMention(offered[Number(li.id.slice(8))]);
  });
  el.input.addEventListener('blur', () => setTimeout(() => { if (document.activeElement !== el.input) closeMentions(); }, 0));
  el.input.addEventListener('click', offerMentions);

  // --- Staying aware ----------------------------------------------------------

  function arrived(messages) {
    const last = messages.slice(-3);
    const words = last.map((e) => `${e.sender || 'unknown'} says: ${e.content}`);
    const more = messages.length > last.length ? `${messages.length} new messages. ` : '';
    el.announcer.textContent = more + words.join('. ');
    if (document.hidden) {
      state.unread += messages.length;
      document.title = `(${state.unread}) Parley`;
    }
    notifyAbout(messages);
  }

  function notifyAbout(messages) {
    if (state.notify === 'off' || !('Notification' in window) || Notification.permission !== 'granted') return;
    if (!document.hidden && document.hasFocus()) return;
    const picked = messages.filter((e) => state.notify === 'all' || flagsOf(e).mention).slice(-3);
    for (const e of picked) {
      const mention = flagsOf(e).mention;
      try {
        const n = new Notification(mention ? `${e.sender} mentioned you` : (e.sender || 'Parley'), {
          body: e.content.slice(0, 200), tag: `parley-${e.id}`,
        });
        n.onclick = () => {
          window.focus();
          if (e.li && e.li.isConnected) { setRoving(e.li); e.li.focus(); }
          n.close();
        };
      } catch (err) { /* the browser refused; nothing else to do */ }
    }
  }

  function notifyShow() {
    for (const r of document.querySelectorAll('input[name="notify"]')) r.checked = r.value === state.notify;
    if (!('Notification' in window)) {
      el.notifyState.textContent = 'This browser cannot show notifications.';
      for (const r of document.querySelectorAll('input[name="notify"]')) r.disabled = r.value !== 'off';
    } else if (Notification.permission === 'denied') {
      el.notifyState.textContent = 'Notifications are blocked for this page in the browser’s site settings.';
    } else {
      el.notifyState.textContent = 'Shown while this tab is in the background.';
    }
  }

  document.getElementById('notify').addEventListener('change', async (ev) => {
    const mode = ev.target.value;
    if (mode !== 'off' && 'Notification' in window && Notification.permission === 'default') {
      await Notification.requestPermission();
    }
    const allowed = mode === 'off' || ('Notification' in window && Notification.permission === 'granted');
    state.notify = allowed ? mode : 'off';
    save(KEY.notify, state.notify);
    notifyShow();
  });

  document.addEventListener('visibilitychange', () => {
    if (document.hidden) return;
    state.unread = 0;
    document.title = 'Parley';
    feed.wake();
  });

  // --- Presence ---------------------------------------------------------------

  let lastUsers = [];

  function applyUsers(users) {
    lastUsers = users;
    renderPresence();
  }

  function renderPresence(force = false) {
    const all = lastUsers;
    const names = [...new Set(all.filter((n) => n !== ''))].sort((a, b) => a.localeCompare(b));
    const guests = all.filter((n) => n === '').length;
    const selfGuest = !state.registered && guests > 0;
    const key = JSON.stringify([names, guests, state.registered, state.name, state.offline]);
    if (!force && key === state.presenceKey) return;
    state.presenceKey = key;
    state.presentNames = names;
    const item = (label, self) => {
      const li = document.createElement('li');
      li.textContent = label;
      // The sender's initials and colour, drawn by the style sheet.
      const look = senderLook(label === 'Guest' && self && !state.registered ? '' : label);
      li.dataset.initials = look.initials;
      if (look.colour) li.style.setProperty('--who', look.colour);
      if (self) {
        li.className = 'self';
        const you = document.createElement('span');
        you.className = 'you';
        you.textContent = ' (you)';
        li.append(you);
      }
      return li;
    };
    const items = names.map((n) => item(n, state.registered && n === state.name));
    if (selfGuest) items.unshift(item('Guest', true));
    el.users.replaceChildren(...items);
    const others = selfGuest ? guests - 1 : guests;
    el.guests.textContent = others
      ? `${others} ${selfGuest ? 'other ' : ''}${others === 1 ? 'guest' : 'guests'} without a name`
      : '';
    // While the server cannot be reached nobody knows who is here: the
    // names last seen stay, marked as such.
    el.presence.classList.toggle('unknown', state.offline);
    el.presenceTitle.textContent = state.offline ? 'Last seen here' : 'Here now';
    el.presenceUnknown.hidden = !state.offline;
    el.count.textContent = state.offline ? '' : `(${all.length})`;
    el.peopleCount.textContent = state.offline ? '(unknown)' : `(${all.length})`;
  }

  // --- Data: the window of messages, the event stream, presence ----------------

  // Everything that reads the messages and the people present lives here,
  // down to `feed` (the first window is asked for at the top, by
  // `firstList`, to take up the page's preload); the rest of the page hears
  // of them through applyList (the window) and applyUsers (the names
  // present), and asks through feed.

  const win = {
    list: [],              // the messages on screen, oldest first: {id, sender, time, content}
    hasOlder: true,        // messages older than the first may exist
    atNewest: true,        // the last is the newest message there is
    newestKnown: 0,        // the largest message id heard of
    seq: null,             // the last change applied: the stream resumes after it
    loads: 0,              // newest windows asked for so far
    turn: 0,               // grows when the whole window is replaced
    busy: 0,               // /history requests under way
    recent: [],            // the events that arrived meanwhile, to apply again
    moving: false,         // a step up or down is under way
  };

  const idOf = (m) => Number(m.id);
  const firstId = () => (win.list.length ? idOf(win.list[0]) : 0);
  const lastId = () => (win.list.length ? idOf(win.list[win.list.length - 1]) : 0);

  function asMessage(m) {
    if (!m || typeof m !== 'object' || !/^\d+$/.test(String(m.id))) return null;
    return { id: String(m.id), sender: String(m.sender ?? ''), time: String(m.time ?? ''), content: String(m.content ?? '') };
  }

  // One window of /history: {seq, messages} or null (printed nowhere: the
  // offline banner says what there is to say).
  async function history(query) {
    win.busy += 1;
    const r = await api('GET', `/history?${query}`);
    win.busy -= 1;
    if (!r.ok || !r.data || typeof r.data !== 'object' || !Array.isArray(r.data.messages)) {
      if (!win.busy) win.recent = [];
      return null;
    }
    const messages = r.data.messages.map(asMessage).filter(Boolean);
    for (const m of messages) win.newestKnown = Math.max(win.newestKnown, idOf(m));
    return { seq: Number(r.data.seq) || 0, messages };
  }

  // Puts `messages` in place of what the window held from id `low` to
  // `high`, then applies again the events that came after the read.
  function merge(messages, low, high, seq) {
    const kept = win.list.filter((m) => idOf(m) < low || idOf(m) > high);
    win.list = kept.concat(messages).sort((a, b) => idOf(a) - idOf(b));
    replay(seq);
  }

  function replay(seq) {
    for (const ev of win.recent) if (ev.seq > seq) applyEvent(ev.type, ev.data, false);
    if (!win.busy) win.recent = [];
  }

  // What the reader sees of the window, keeping the message at the top of
  // the view where it is (unless the reader is at the newest one).
  function show() {
    const l = el.list;
    let anchor = null;
    let before = 0;
    if (!state.stuck && !firstRender) {
      const top = l.getBoundingClientRect().top;
      for (const e of entries) {
        if (e.li && e.li.getBoundingClientRect().bottom > top) { anchor = e.li; break; }
      }
      if (anchor) before = anchor.getBoundingClientRect().top;
    }
    applyList(win.list);
    if (anchor && anchor.isConnected) l.scrollTop += anchor.getBoundingClientRect().top - before;
    showEdge();
  }

  function showEdge() {
    // One line whatever it says, so that nothing below it moves: the reader
    // who sees it reaches the top, which loads the earlier ones.
    const text = !win.list.length ? '' : win.hasOlder ? 'Loading earlier messages…' : 'The beginning of the conversation.';
    if (el.edge.textContent !== text) el.edge.textContent = text;
    el.edge.hidden = text === '';
  }

  // Keeps the window within MAX_WINDOW, dropping the end away from `near`.
  function trim(near) {
    if (win.list.length <= MAX_WINDOW) return;
    if (near === 'older') {
      win.list = win.list.slice(0, KEEP_WINDOW);
      win.atNewest = false;
    } else {
      win.list = win.list.slice(-KEEP_WINDOW);
      win.hasOlder = true;
    }
  }

  // An event of the stream (or one applied again after a read).
  function applyEvent(type, data, fresh = true) {
    if (type === 'reset') { if (fresh) reloadWindow(); return; }
    let m = null;
    try { m = JSON.parse(data); } catch (err) { return; }
    if (type === 'message') {
      m = asMessage(m);
      if (!m) return;
      const id = idOf(m);
      if (fresh) echoed(m);
      win.newestKnown = Math.max(win.newestKnown, id);
      if (win.list.some((x) => x.id === m.id)) return;
      if (!win.atNewest && (!win.list.length || id > lastId())) {
        if (fresh) { state.below += 1; showMarker(); }
        return;
      }
      if (win.hasOlder && win.list.length && id < firstId()) return;
      let at = win.list.length;
      while (at > 0 && idOf(win.list[at - 1]) > id) at--;
      win.list.splice(at, 0, m);
      trim(state.stuck ? 'newer' : nearEnd());
    } else if (type === 'delete') {
      const id = String(m && m.id);
      const at = win.list.findIndex((x) => x.id === id);
      if (at < 0) return;
      win.list.splice(at, 1);
    } else if (type === 'rename') {
      // Names are unique: every message shown from the old name is the
      // renamed person's.
      if (!m || typeof m.from !== 'string' || typeof m.to !== 'string' || !m.from) return;
      let any = false;
      for (const x of win.list) if (x.sender === m.from) { x.sender = m.to; any = true; }
      if (!any) return;
    } else {
      return;
    }
    if (fresh) show();
  }

  // The end of the window the reader is nearer to.
  function nearEnd() {
    const l = el.list;
    return l.scrollTop < (l.scrollHeight - l.clientHeight) / 2 ? 'older' : 'newer';
  }

  // Reads the whole window again (after a reset, a rename, a zone change):
  // the newest messages when it ends with them, else the same stretch.
  let reloading = null;
  let reloadAgain = false;
  function reloadWindow() {
    if (reloading) { reloadAgain = true; return reloading; }
    reloading = (async () => {
      do {
        reloadAgain = false;
        const turn = ++win.turn;
        const newest = win.atNewest;
        const count = Math.min(MAX_WINDOW, Math.max(WINDOW, win.list.length));
        const asked = newest ? ++win.loads : 0;
        const r = await history(newest ? `limit=${count}` : `before=${lastId() + 1}&limit=${count}`);
        if (!r || turn !== win.turn) continue;
        win.list = r.messages;
        win.hasOlder = r.messages.length === count;
        if (newest) win.atNewest = true;
        if (win.seq === null) win.seq = r.seq;
        replay(r.seq);
        show();
        if (newest) listedUpTo(asked);
      } while (reloadAgain);
      reloading = null;
    })();
    return reloading;
  }
  const refreshList = reloadWindow;

  // The newest window in place of whatever is shown (Jump to latest, a send).
  async function goNewest() {
    const turn = ++win.turn;
    const asked = ++win.loads;
    const r = await history(`limit=${WINDOW}`);
    if (!r || turn !== win.turn) return false;
    win.list = r.messages;
    win.hasOlder = r.messages.length === WINDOW;
    win.atNewest = true;
    if (win.seq === null) win.seq = r.seq;
    replay(r.seq);
    state.stuck = true;
    show();
    scrollToBottom();
    listedUpTo(asked);
    return true;
  }

  // Polling: the newest window merged into what is shown.
  async function pollNewest() {
    state.lastListAt = performance.now();
    if (!win.atNewest) return;
    const asked = ++win.loads;
    const turn = win.turn;
    const r = await history(`limit=${WINDOW}`);
    if (!r || turn !== win.turn || !win.atNewest) return;
    const whole = r.messages.length < WINDOW;
    merge(r.messages, whole || !r.messages.length ? -Infinity : idOf(r.messages[0]), Infinity, Infinity);
    if (whole) win.hasOlder = false;
    trim(state.stuck ? 'newer' : nearEnd());
    show();
    listedUpTo(asked);
  }

  // The messages around `id` in place of the window; whether it is there.
  async function loadAround(id) {
    const want = Number(id);
    const turn = ++win.turn;
    const r = await history(`before=${want + PAGE + 1}&limit=${2 * PAGE}`);
    if (!r || turn !== win.turn) return false;
    win.list = r.messages;
    win.hasOlder = r.messages.length === 2 * PAGE;
    win.atNewest = !r.messages.length || lastId() >= win.newestKnown;
    replay(r.seq);
    state.stuck = false;
    show();
    return win.list.some((m) => idOf(m) === want);
  }

  // Older messages above the first one shown.
  async function loadOlder() {
    if (win.moving || !win.hasOlder || !win.list.length) return;
    win.moving = 'older';
    showEdge();
    const turn = win.turn;
    const first = firstId();
    const r = await history(`before=${first}&limit=${PAGE}`);
    win.moving = false;
    if (r && turn === win.turn) {
      const whole = r.messages.length < PAGE;
      merge(r.messages, whole || !r.messages.length ? -Infinity : idOf(r.messages[0]), first - 1, r.seq);
      if (whole) win.hasOlder = false;
      trim('older');
      show();
    } else {
      showEdge();
    }
    if (r) requestAnimationFrame(scrolled);
  }

  // Newer messages below the last one shown, in a window that does not end
  // with the newest: every id up to PAGE above the last (at most PAGE
  // messages) is asked for, so that none is skipped.
  async function loadNewer() {
    if (win.moving || win.atNewest || !win.list.length) return;
    win.moving = 'newer';
    const turn = win.turn;
    const last = lastId();
    let r = null;
    let above = [];
    for (let from = last; from < win.newestKnown && !above.length;) {
      r = await history(`before=${from + PAGE + 1}&limit=${PAGE}`);
      if (!r || turn !== win.turn) break;
      above = r.messages.filter((m) => idOf(m) > last);
      from += PAGE;
    }
    win.moving = false;
    if (turn !== win.turn || (!r && win.newestKnown > last)) return;
    if (!above.length) {
      // Nothing newer: the window ends with the newest message after all.
      win.atNewest = true;
      state.below = 0;
      reloadWindow();
      return;
    }
    merge(above, last + 1, Infinity, r.seq);
    if (lastId() >= win.newestKnown) win.atNewest = true;
    trim('newer');
    show();
    requestAnimationFrame(scrolled);
  }

  // Near either end of the window, the next stretch is read.
  function scrolled() {
    const l = el.list;
    const reach = Math.max(300, l.clientHeight);
    if (l.scrollTop < reach && win.hasOlder) loadOlder();
    else if (!win.atNewest && l.scrollHeight - l.scrollTop - l.clientHeight < reach) loadNewer();
  }

  const usersOf = (data) => (Array.isArray(data.users) ? data.users.map(String) : []);

  async function pollUsers() {
    const r = await api('GET', '/users');
    if (!r.ok || !r.data || typeof r.data !== 'object') return;
    applyUsers(usersOf(r.data));
  }

  // The people present as the stream last told them (its `presence` event,
  // the body /users would give): while the stream that told them is open,
  // /users is not polled.
  const presence = { data: null, heard: false };

  function heardPresence(data) {
    let d = null;
    try { d = JSON.parse(data); } catch (err) { return; }
    if (!d || typeof d !== 'object') return;
    // A room too large for the list in every event sends a count alone:
    // the people list is then polled, as without a stream.
    if (!Array.isArray(d.users)) {
      presence.heard = false;
      presence.data = null;
      return;
    }
    presence.data = data;
    presence.heard = true;
    applyUsers(usersOf(d));
  }

  // --- Data: timers -------------------------------------------------------------

  // Timers run in a small worker where one can be made: a hidden tab's own
  // timers may be held back to once a minute, which would end its presence.
  const later = (() => {
    const waiting = new Map();
    let next = 0;
    let worker = null;
    try {
      const src = 'onmessage = (e) => setTimeout(() => postMessage(e.data[0]), e.data[1]);';
      worker = new Worker(URL.createObjectURL(new Blob([src], { type: 'text/javascript' })));
      worker.onmessage = (ev) => {
        const fn = waiting.get(ev.data);
        waiting.delete(ev.data);
        if (fn) fn();
      };
      worker.onerror = () => {
        worker.terminate();
        worker = null;
        for (const [id, fn] of waiting) { waiting.delete(id); setTimeout(fn, 0); }
      };
    } catch (e) {
      worker = null;
    }
    return {
      set(fn, ms) {
        next += 1;
        const id = next;
        if (worker) {
          waiting.set(id, fn);
          worker.postMessage([id, ms]);
        } else {
          waiting.set(id, setTimeout(() => { waiting.delete(id); fn(); }, ms));
        }
        return id;
      },
      clear(id) {
        const v = waiting.get(id);
        waiting.delete(id);
        if (!worker && v) clearTimeout(v);
      },
    };
  })();

  // Runs `body` now and then again after `delay()` (null: not again until
  // run() is called); run() restarts it at once.
  function loop(body, delay) {
    let timer = 0;
    let running = false;
    let again = false;
    const run = async () => {
      later.clear(timer);
      if (running) { again = true; return; }
      running = true;
      try { await body(); } finally { running = false; }
      if (again) { again = false; run(); return; }
      const ms = delay();
      timer = ms === null ? 0 : later.set(run, ms);
    };
    return { run };
  }

  // --- Data: the event stream, or polling where it cannot be used -----------------

  // The stream is read with fetch, which (unlike EventSource) sees the
  // server's first comment: a proxy that holds the stream back is noticed
  // when that comment does not come, and the page polls instead.
  const stream = {
    mode: 'push',          // 'push', or 'poll' where the stream cannot be used
    live: false,           // a stream is open and has spoken
    ctrl: null,            // the AbortController of the current stream
    quiet: 0,              // the timer that ends a silent stream
    retry: 0,              // the timer of the next attempt
  };
  const canStream = typeof ReadableStream === 'function' && typeof AbortController === 'function' &&
    typeof TextDecoder === 'function' && 'body' in Response.prototype;

  // The tabs of one browser share one stream (over HTTP/1.1 a browser opens
  // only six connections to a server, and a stream holds one for good): the
  // tab that holds the lock "parley.stream" reads it and passes on what it
  // hears and how it fares; the others apply that. Where locks or channels
  // are missing, every tab reads a stream of its own.
  const channel = typeof BroadcastChannel === 'function' && navigator.locks &&
    typeof navigator.locks.request === 'function' ? new BroadcastChannel('parley.stream') : null;
  let leading = !channel;

  function pass(msg) { if (channel && leading) channel.postMessage(msg); }
  const tell = () => pass({ live: stream.live, mode: stream.mode });

  // A change heard (by this tab's stream or the leading tab's): `id` the
  // change's number or null, `type` the event's or null for an id alone.
  function dispatch(id, type, data) {
    if (type === 'presence') { heardPresence(data); return; }
    if (id !== null) win.seq = id;
    if (type === null) return;
    if (win.busy) win.recent.push({ seq: win.seq, type, data });
    applyEvent(type, data);
  }

  if (channel) {
    channel.onmessage = (ev) => {
      const m = ev.data || {};
      if (leading) {
        if (m.ask) {
          tell();
          if (stream.live && presence.heard) pass({ id: null, type: 'presence', data: presence.data });
        }
        return;
      }
      if ('mode' in m) {
        stream.live = m.live === true;
        if (!stream.live) presence.heard = false;
        if (m.mode === 'poll' && stream.mode !== 'poll') {
          stream.mode = 'poll';
          document.body.dataset.feed = 'poll';
          pollLoop.run();
        } else if (m.mode === 'push' && stream.mode === 'poll') {
          toPush();
        }
        if (m.mode === 'push' && stream.live) document.body.dataset.feed = 'push';
      } else if ('id' in m) {
        dispatch(m.id, m.type, m.data);
      }
    };
  }

  function openStream() {
    later.clear(stream.retry);
    if (stream.ctrl) stream.ctrl.abort();
    const ctrl = new AbortController();
    stream.ctrl = ctrl;
    read(ctrl);
  }

  async function read(ctrl) {
    let heard = false;
    let held = false;
    const watch = (ms) => {
      later.clear(stream.quiet);
      stream.quiet = later.set(() => {
        if (stream.ctrl !== ctrl) return;
        held = !heard;
        ctrl.abort();
      }, ms);
    };
    watch(FIRST_WORD_MS);
    const opened = performance.now();
    let gone = false;
    try {
      const res = await fetch(`/events?after=${win.seq}`, {
        cache: 'no-store', signal: ctrl.signal, headers: { Accept: 'text/event-stream' },
      });
      // The server's own refusal (a 503 with its JSON error) means no
      // stream for now; a gateway's 502, 503 or 504 that it is down.
      const own = (res.headers.get('Content-Type') || '').includes('json');
      if (!own && (res.status === 502 || res.status === 503 || res.status === 504)) throw new Error('gateway');
      if (!res.ok || !res.body || !(res.headers.get('Content-Type') || '').startsWith('text/event-stream')) {
        gone = true;  // no stream here: poll
        throw new Error('no stream');
      }
      const reader = res.body.getReader();
      const text = new TextDecoder();
      let buf = '';
      let ev = { id: null, type: '', data: [] };
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        if (!heard) {
          heard = true;
          stream.live = true;
          if (stream.mode === 'poll') toPush();
          document.body.dataset.feed = 'push';
          tell();
          setOffline(false);
        }
        watch(SILENT_MS);
        buf += text.decode(value, { stream: true });
        let nl;
        while ((nl = buf.indexOf('\n')) >= 0) {
          const line = buf.charCodeAt(nl - 1) === 13 ? buf.slice(0, nl - 1) : buf.slice(0, nl);
          buf = buf.slice(nl + 1);
          if (line === '') {
            const id = ev.id !== null && /^\d+$/.test(ev.id) ? Number(ev.id) : null;
            const type = ev.data.length ? ev.type || 'message' : null;
            const data = ev.data.join('\n');
            if (id !== null || type !== null) {
              pass({ id, type, data });
              dispatch(id, type, data);
            }
            ev = { id: null, type: '', data: [] };
            continue;
          }
          if (line[0] === ':') continue;
          const colon = line.indexOf(':');
          const field = colon < 0 ? line : line.slice(0, colon);
          let value = colon < 0 ? '' : line.slice(colon + 1);
          if (value[0] === ' ') value = value.slice(1);
          if (field === 'id') ev.id = value;
          else if (field === 'event') ev.type = value;
          else if (field === 'data') ev.data.push(value);
        }
      }
    } catch (err) {
      if (!held && !gone && stream.ctrl === ctrl && !ctrl.signal.aborted) setOffline(true);
    }
    if (stream.ctrl !== ctrl) return;
    later.clear(stream.quiet);
    stream.live = false;
    presence.heard = false;
    stream.ctrl = null;
    if (held || gone) { toPoll(); return; }
    tell();
    // Ended or broken: again at once after a stream that lasted, else after
    // a pause (a stream that keeps ending at once must not become a storm).
    stream.retry = later.set(openStream, heard && performance.now() - opened > 10000 ? 250 : OFFLINE_MS);
  }

  function toPoll() {
    if (stream.mode !== 'poll') {
      stream.mode = 'poll';
      document.body.dataset.feed = 'poll';
      pollLoop.run();
    }
    tell();
    later.clear(stream.retry);
    stream.retry = later.set(() => { if (stream.mode === 'poll') openStream(); }, PUSH_AGAIN_MS);
  }

  function toPush() {
    stream.mode = 'push';
    reloadWindow();  // what polling may have missed
  }

  // Without the stream: the count, and the newest window when it changed
  // (and now and then, so that a delete and a post, which leave the count
  // as it was, still show).
  const pollLoop = loop(async () => {
    if (stream.mode !== 'poll') return;
    const every = document.hidden ? POLL_LIST_HIDDEN_MS : POLL_LIST_MS;
    if (performance.now() - state.lastListAt >= every) { await pollNewest(); return; }
    const r = await api('GET', '/messages/length');
    if (r.ok && r.data && typeof r.data.length === 'number' && r.data.length !== state.shownLength) {
      state.shownLength = r.data.length;
      await pollNewest();
    }
  }, () => (stream.mode !== 'poll' ? null : state.offline ? OFFLINE_MS : document.hidden ? POLL_HIDDEN_MS : POLL_MS));

  // The people list while the tab is visible, unless the open stream tells
  // it; while the tab is hidden an open stream keeps this client present,
  // and without one a ping does.
  const presenceLoop = loop(async () => {
    if (stream.live && presence.heard) return;
    if (!document.hidden) await pollUsers();
    else if (!stream.live) await api('POST', '/ping');
  }, () => (state.offline ? OFFLINE_MS : document.hidden ? HIDDEN_MS : USERS_MS));

  // The window first, then the stream of what changes after it.
  async function connect() {
    if (win.seq === null) {
      await reloadWindow();
      if (win.seq === null) { later.set(connect, OFFLINE_MS); return; }
    }
    if (!canStream) { toPoll(); return; }
    if (!channel) { openStream(); return; }
    // Until this tab leads, it hears the leading tab (and asks how it fares).
    channel.postMessage({ ask: true });
    navigator.locks.request('parley.stream', () => new Promise(() => {
      leading = true;
      openStream();
    }));
  }

  const feed = {
    refreshList,
    goNewest,
    loadAround,
    scrolled,
    listsAsked: () => win.loads,
    atNewest: () => win.atNewest,
    hasOlder: () => win.hasOlder,
    // The first window (the reply to the page's preload).
    first(r) {
      if (!r.ok || !r.data || typeof r.data !== 'object' || !Array.isArray(r.data.messages)) return false;
      win.list = r.data.messages.map(asMessage).filter(Boolean);
      win.hasOlder = win.list.length === WINDOW;
      win.seq = Number(r.data.seq) || 0;
      win.newestKnown = lastId();
      win.loads = 1;
      show();
      return true;
    },
    start() { connect(); presenceLoop.run(); },
    wake() {
      presenceLoop.run();
      if (stream.mode === 'poll') pollLoop.run();
    },
    presenceNow() { presenceLoop.run(); },
    // A message of the reader's was answered: without the stream, the window
    // is read to show it.
    posted() { if (!stream.live) pollNewest(); },
    // A message of the reader's is deleted.
    removed(id) { applyEvent('delete', JSON.stringify({ id })); },
  };

  // --- Start ------------------------------------------------------------------

  el.input.value = load(KEY.draft) || '';

  // What waits until the newest messages are on screen.
  async function afterFirstList() {
    if (started) return;
    started = true;
    showZone();
    if (state.known && !state.registered) learnNameLimit();
    if (el.input.value) fitInput();
    updateSend();
    if (state.registered) restoreOutbox();
    // Back in the chat after a reload: ready to type (not on touch screens,
    // where focusing opens the keyboard over the list).
    if (state.registered && !touchTyping() && document.activeElement === document.body) {
      el.input.focus({ preventScroll: true });
    }
    feed.start();
    setInterval(() => { if (todayKey() !== today) relabelDays(); }, 60000);
    if (state.registered && !state.zone) {
      // Registered elsewhere, or before this page remembered a zone.
      const zone = browserZone();
      const r = await api('POST', '/timezone', { timezone: zone });
      if (r.ok) { setZone(zone); refreshList(); }
    }
  }

  (async () => {
    const [list, status] = await Promise.all([firstList, firstStatus]);
    if (!applyStatus(status)) setTimeout(loadStatus, OFFLINE_MS);
    if (!feed.first(list)) {
      firstRender = true;
      afterFirstList();
    }
  })();
})();
