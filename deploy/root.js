// Parley chat page. Plain script, no build step, no external resources.
//
// The page talks to the server's JSON endpoints and reads the message list
// from the HTML that GET /messages returns. Text that comes from users is
// only ever put into the page with textContent, never as markup.
'use strict';

(() => {
  const LENGTH_POLL_MS = 1000;
  const OFFLINE_POLL_MS = 2000;
  const PING_MS = 4000;
  const USERS_MS = 3000;
  const BOTTOM_SLACK_PX = 48;
  const ZONE_KEY = 'parley.zone';
  const CHARS_TEXT =
    'Username must only contain alphanumeric characters and/or underscores';
  const TAKEN_TEXT = 'Username already exists';

  const $ = (id) => document.getElementById(id);
  const el = {
    loading: $('loading'), offline: $('offline'),
    nameForm: $('name-form'), nameLabel: $('name-label'), nameInput: $('name-input'),
    nameSubmit: $('name-submit'), nameCancel: $('name-cancel'), nameError: $('name-error'),
    me: $('me'), meName: $('me-name'), rename: $('rename-button'),
    zoneBox: $('zone-box'), zone: $('zone-select'),
    notice: $('notice'), noticeText: $('notice-text'), noticeClose: $('notice-close'),
    list: $('messages'), empty: $('empty'), marker: $('new-marker'),
    compose: $('compose'), input: $('message-input'), send: $('send-button'),
    hint: $('compose-hint'), composeError: $('compose-error'),
    users: $('users'), guests: $('guests'), count: $('presence-count'),
    presence: $('presence-details'), announcer: $('announcer'),
  };

  const state = {
    known: false,         // the status reply has been seen at least once
    registered: false,
    name: '',
    offline: false,
    lastLength: -1,       // message count the shown list was built from
    fetching: false,
    refetch: false,       // another list fetch was asked for while one ran
    firstList: true,
    newestId: 0,
    maxNameLength: null,  // learnt from the server's 413 text
    takenNames: new Set(),
    presentNames: [],
    sending: false,
    stuck: true,          // the list is scrolled to the newest message
  };

  // --- Talking to the server -------------------------------------------

  // Resolves to {ok, status, data, error}; never rejects. A network failure
  // gives status 0 and marks the page offline.
  async function api(method, path, body) {
    const init = { method, cache: 'no-store', headers: {} };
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
      setOffline(true);
      return { ok: false, status: 0, data: null, error: 'The chat server cannot be reached.' };
    }
    setOffline(false);
    let data = null;
    try { data = text.trim() ? JSON.parse(text) : null; } catch (e) { data = null; }
    if (res.ok) return { ok: true, status: res.status, data: data ?? text, error: '' };
    let error = data && typeof data.error === 'string' ? data.error : '';
    if (!error) {
      const m = /"error":\s*"(.*)"/.exec(text);
      error = m ? m[1] : (text.trim() || `Request failed (${res.status})`);
    }
    return { ok: false, status: res.status, data, error };
  }

  function setOffline(offline) {
    if (offline === state.offline) return;
    state.offline = offline;
    el.offline.hidden = !offline;
    document.body.classList.toggle('is-offline', offline);
    if (!offline) recover();
  }

  // The server came back (it may have restarted): learn our name again and
  // rebuild the list and the presence from scratch.
  function recover() {
    state.lastLength = -1;
    loadStatus();
    pollUsers();
  }

  // --- Joining ----------------------------------------------------------

  async function loadStatus() {
    const r = await api('GET', '/username/status');
    if (!r.ok || !r.data || typeof r.data !== 'object') {
      if (!state.known) setTimeout(loadStatus, OFFLINE_POLL_MS);
      return;
    }
    el.loading.hidden = true;
    const wasKnown = state.known;
    state.known = true;
    setIdentity(r.data.hasUsername === true, String(r.data.username ?? ''));
    if (state.registered && !wasKnown) applyZone(el.zone.value, false);
  }

  function setIdentity(registered, name) {
    state.registered = registered;
    state.name = name;
    el.meName.textContent = name || '(empty name)';
    el.me.hidden = !registered;
    el.zoneBox.hidden = !registered;
    if (registered) closeNameForm(); else openNameForm(false);
    el.input.disabled = !registered;
    el.send.disabled = !registered;
    el.hint.hidden = registered;
    refreshOwnership();
  }

  function openNameForm(renaming) {
    el.nameForm.hidden = false;
    el.nameCancel.hidden = !renaming;
    el.nameLabel.textContent = renaming ? 'New name' : 'Choose a name';
    el.nameSubmit.textContent = renaming ? 'Save' : 'Join';
    if (renaming) {
      el.me.hidden = true;
      el.nameInput.value = state.name;
      el.nameInput.focus();
      el.nameInput.select();
    }
    showNameError('');
  }

  function closeNameForm() {
    el.nameForm.hidden = true;
    showNameError('');
    if (state.registered) el.me.hidden = false;
  }

  function showNameError(text) {
    el.nameError.textContent = text;
    el.nameInput.setAttribute('aria-invalid', text ? 'true' : 'false');
  }

  // The same tests the server makes, with its own texts, so that the user
  // sees them while typing. The length limit is known once the server has
  // told it in a 413 reply; taken names are those refused before and those
  // of the people present.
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

  el.nameInput.addEventListener('input', () => showNameError(checkName(el.nameInput.value)));

  el.nameForm.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const name = el.nameInput.value;
    if (name === '') { showNameError('Enter a name.'); el.nameInput.focus(); return; }
    if (state.registered && name === state.name) { closeNameForm(); return; }
    el.nameSubmit.disabled = true;
    const r = await api('PUT', '/username', { username: name });
    el.nameSubmit.disabled = false;
    if (!r.ok) {
      if (r.status === 413) {
        const m = /out of (-?\d+) characters/.exec(r.error);
        if (m) state.maxNameLength = Number(m[1]);
      }
      if (r.status === 409) state.takenNames.add(name);
      showNameError(r.error);
      el.nameInput.focus();
      return;
    }
    const first = !state.registered;
    el.nameInput.value = '';
    setIdentity(true, name);
    if (first) {
      el.zone.value = browserZone();
      await applyZone(el.zone.value, true);
      el.input.focus();
    } else {
      el.rename.focus();
    }
    refreshList();
    pollUsers();
  });

  el.rename.addEventListener('click', () => openNameForm(true));
  el.nameCancel.addEventListener('click', () => { closeNameForm(); el.rename.focus(); });
  el.nameForm.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && state.registered) { closeNameForm(); el.rename.focus(); }
  });

  // --- Time zone ----------------------------------------------------------

  function browserZone() {
    try { return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC'; } catch (e) { return 'UTC'; }
  }

  function fillZones() {
    let zones = [];
    try { zones = Intl.supportedValuesOf('timeZone'); } catch (e) { zones = []; }
    const own = browserZone();
    let saved = null;
    try { saved = localStorage.getItem(ZONE_KEY); } catch (e) { saved = null; }
    const set = new Set(zones);
    set.add(own);
    set.add('UTC');
    if (saved) set.add(saved);
    for (const z of [...set].sort()) {
      const o = document.createElement('option');
      o.value = z;
      o.textContent = z.replace(/_/g, ' ');
      el.zone.append(o);
    }
    el.zone.value = saved || own;
  }

  async function applyZone(zone, remember) {
    const r = await api('POST', '/timezone', { timezone: zone });
    if (!r.ok) { showNotice(`Time zone not changed: ${r.error}`); return; }
    if (remember) { try { localStorage.setItem(ZONE_KEY, zone); } catch (e) { /* private mode */ } }
    refreshList();
  }

  el.zone.addEventListener('change', () => applyZone(el.zone.value, true));

  // --- Messages -------------------------------------------------------------

  function atBottom() {
    const l = el.list;
    return l.scrollHeight - l.scrollTop - l.clientHeight <= BOTTOM_SLACK_PX;
  }

  function scrollToBottom() {
    el.list.scrollTop = el.list.scrollHeight;
    el.marker.hidden = true;
    state.stuck = true;
  }

  // Reads the fragments of the server's page as text.
  function parseMessages(html) {
    const doc = new DOMParser().parseFromString(html, 'text/html');
    const out = [];
    for (const p of doc.querySelectorAll('p')) {
      const sender = p.querySelector('.username');
      const time = p.querySelector('.timestamp');
      const content = p.querySelector('.message');
      if (!sender || !time || !content) continue;
      const first = p.firstChild;
      const id = first && first.nodeType === Node.TEXT_NODE ? first.textContent.trim() : '';
      if (!/^\d+$/.test(id)) continue;
      out.push({ id, sender: sender.textContent, time: time.textContent, content: content.textContent });
    }
    return out;
  }

  // Asks for the list now, or right after the fetch that is running.
  function refreshList() {
    if (state.fetching) { state.refetch = true; return; }
    loadList();
  }

  async function loadList() {
    state.fetching = true;
    state.refetch = false;
    const r = await api('GET', '/messages');
    if (r.ok && typeof r.data === 'string') render(parseMessages(r.data));
    state.fetching = false;
    if (state.refetch) loadList();
  }

  function buildItem(m) {
    const li = document.createElement('li');
    li.className = 'msg';
    li.dataset.id = m.id;
    const meta = document.createElement('div');
    meta.className = 'meta';
    const sender = document.createElement('span');
    sender.className = 'sender';
    const time = document.createElement('time');
    time.className = 'time';
    meta.append(sender, ' ', time);
    const text = document.createElement('p');
    text.className = 'text';
    li.append(meta, text);
    return li;
  }

  function fillItem(li, m) {
    const sender = li.querySelector('.sender');
    sender.textContent = m.sender || 'unknown';
    sender.classList.toggle('nameless', !m.sender);
    li.querySelector('.time').textContent = m.time;
    li.querySelector('.time').dateTime = m.time.replace(' ', 'T');
    li.querySelector('.text').textContent = m.content;
    li.dataset.sender = m.sender;
    setOwn(li);
  }

  function isOwn(li) {
    return state.registered && state.name !== '' && li.dataset.sender === state.name;
  }

  function setOwn(li) {
    const own = isOwn(li);
    li.classList.toggle('own', own);
    const meta = li.querySelector('.meta');
    let del = meta.querySelector('.delete');
    if (own && !del) {
      del = document.createElement('button');
      del.type = 'button';
      del.className = 'delete link';
      del.textContent = 'Delete';
      del.setAttribute('aria-label', 'Delete this message');
      del.addEventListener('click', () => askDelete(li));
      meta.append(del);
    } else if (!own && del) {
      del.remove();
      const c = li.querySelector('.confirm');
      if (c) c.remove();
    }
  }

  function refreshOwnership() {
    for (const li of el.list.children) setOwn(li);
  }

  function render(messages) {
    const stick = state.firstList || state.stuck;
    const old = new Map();
    for (const li of el.list.children) old.set(li.dataset.id, li);
    const fresh = [];
    let prev = null;
    for (const m of messages) {
      let li = old.get(m.id);
      if (li) {
        old.delete(m.id);
      } else {
        li = buildItem(m);
        if (Number(m.id) > state.newestId) fresh.push(m);
      }
      fillItem(li, m);
      const want = prev ? prev.nextSibling : el.list.firstChild;
      if (want !== li) el.list.insertBefore(li, want);
      prev = li;
    }
    for (const li of old.values()) li.remove();
    state.lastLength = messages.length;
    el.empty.hidden = messages.length > 0;
    for (const m of messages) state.newestId = Math.max(state.newestId, Number(m.id));

    const others = fresh.filter((m) => !(state.registered && m.sender === state.name));
    if (!state.firstList && others.length) announce(others);
    if (stick || (fresh.length && !others.length)) {
      scrollToBottom();
    } else if (others.length) {
      el.marker.hidden = false;
    }
    state.firstList = false;
  }

  function announce(messages) {
    const last = messages.slice(-3);
    const words = last.map((m) => `${m.sender || 'unknown'} says: ${m.content}`);
    const more = messages.length > last.length ? `${messages.length} new messages. ` : '';
    el.announcer.textContent = more + words.join('. ');
  }

  el.list.addEventListener('scroll', () => {
    state.stuck = atBottom();
    if (state.stuck) el.marker.hidden = true;
  });
  // Banners, notices and the marker change the list's height; a reader who
  // was at the newest message stays there.
  new ResizeObserver(() => { if (state.stuck) el.list.scrollTop = el.list.scrollHeight; })
    .observe(el.list);
  el.marker.addEventListener('click', () => { scrollToBottom(); el.list.focus(); });

  // --- Posting --------------------------------------------------------------

  async function sendMessage() {
    const text = el.input.value;
    if (!state.registered || state.sending || text.trim() === '') return;
    state.sending = true;
    el.send.disabled = true;
    el.composeError.textContent = '';
    const r = await api('PUT', '/messages', { message: text });
    state.sending = false;
    el.send.disabled = !state.registered;
    if (!r.ok) {
      el.composeError.textContent = r.error;
      if (r.status === 401) loadStatus();
      return;
    }
    if (el.input.value === text) el.input.value = '';
    scrollToBottom();
    refreshList();
  }

  el.compose.addEventListener('submit', (ev) => { ev.preventDefault(); sendMessage(); });
  el.input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
      ev.preventDefault();
      sendMessage();
    }
  });
  el.input.addEventListener('input', () => { el.composeError.textContent = ''; });

  // --- Deleting -------------------------------------------------------------

  function askDelete(li) {
    if (li.querySelector('.confirm')) return;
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
    box.scrollIntoView({ block: 'nearest' });
    const close = () => { box.remove(); const d = li.querySelector('.delete'); if (d) d.focus(); };
    no.addEventListener('click', close);
    box.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') close(); });
    yes.addEventListener('click', async () => {
      yes.disabled = true;
      const r = await api('DELETE', '/messages', { messageId: li.dataset.id });
      box.remove();
      if (!r.ok) showNotice(r.error);
      el.input.focus();
      refreshList();
    });
    no.focus();
  }

  function showNotice(text) {
    el.noticeText.textContent = text;
    el.notice.hidden = false;
  }

  el.noticeClose.addEventListener('click', () => { el.notice.hidden = true; });

  // --- Presence ---------------------------------------------------------------

  async function pollUsers() {
    const r = await api('GET', '/users');
    if (!r.ok || !r.data || typeof r.data !== 'object') return;
    const all = Array.isArray(r.data.users) ? r.data.users.map(String) : [];
    const names = [...new Set(all.filter((n) => n !== ''))].sort((a, b) => a.localeCompare(b));
    const guests = all.filter((n) => n === '').length;
    state.presentNames = names;
    el.users.replaceChildren(...names.map((n) => {
      const li = document.createElement('li');
      li.textContent = n;
      if (state.registered && n === state.name) {
        li.className = 'self';
        const you = document.createElement('span');
        you.className = 'you';
        you.textContent = ' (you)';
        li.append(you);
      }
      return li;
    }));
    el.guests.textContent = guests ? `${guests} ${guests === 1 ? 'guest' : 'guests'} without a name` : '';
    el.count.textContent = `(${all.length})`;
  }

  // --- Timers -----------------------------------------------------------------

  async function pollLength() {
    const r = await api('GET', '/messages/length');
    if (r.ok && r.data && typeof r.data.length === 'number' && r.data.length !== state.lastLength) {
      refreshList();
    }
    setTimeout(pollLength, state.offline ? OFFLINE_POLL_MS : LENGTH_POLL_MS);
  }

  function every(ms, fn) {
    const tick = async () => { await fn(); setTimeout(tick, ms); };
    tick();
  }

  fillZones();
  if (window.matchMedia('(max-width: 47.99rem)').matches) el.presence.open = false;
  loadStatus();
  pollLength();
  every(PING_MS, () => api('POST', '/ping'));
  every(USERS_MS, pollUsers);
})();
