// The hub's page. The switches show only what the board reported, as the hub's WebSocket
// delivers it; every click goes through the HTTP API and shows its answer.
'use strict';

(() => {
  const relayCount = 16;
  const tokenKey = 'kestrova-hub-token';
  const firstRetryMs = 500;
  const longestRetryMs = 5000;
  // A page left open on a dead hub stops knocking after this long.
  const giveUpMs = 10 * 60 * 1000;

  const byId = (id) => document.getElementById(id);
  const view = {
    connection: byId('connection'),
    connectionDetail: byId('connection-detail'),
    readAt: byId('read-at'),
    relays: byId('relays'),
    template: byId('relay-template'),
    allOn: byId('all-on'),
    allOff: byId('all-off'),
    allError: byId('all-error'),
    tokenForm: byId('token-form'),
    tokenInput: byId('token-input'),
    tokenMessage: byId('token-message'),
  };

  let token = sessionStorage.getItem(tokenKey) || '';
  let socket = null;
  // True once the socket has delivered the hub's state; false again when it closes.
  let live = false;
  // The last state body the hub sent: connected with relays, or not connected with an error.
  let report = { connected: false, error: '' };
  // The newest read_at seen, so that a slower HTTP answer never undoes a newer state.
  let newestReadAt = '';
  let retryMs = firstRetryMs;
  let downSince = 0;
  let retryTimer = 0;
  let gaveUp = false;
  // Why the hub closed the socket, when it said so.
  let refusal = '';
  let allPending = false;

  const cells = [];
  for (let relay = 1; relay <= relayCount; ++relay) {
    const item = view.template.content.firstElementChild.cloneNode(true);
    const cell = {
      relay,
      name: `Relay ${relay}`,
      pulseMs: 0,
      group: '',
      maxOnMs: 0,
      // When the hub switches the relay off for its max-on, on this page's clock; 0 for never.
      offAtLocal: 0,
      pending: false,
      switchButton: item.querySelector('.switch'),
      nameText: item.querySelector('.name'),
      stateText: item.querySelector('.state'),
      pulseButton: item.querySelector('.pulse'),
      ruleText: item.querySelector('.rule'),
      error: item.querySelector('.error'),
    };
    item.id = `relay-${relay}`;
    cell.switchButton.id = `switch-${relay}`;
    cell.pulseButton.id = `pulse-${relay}`;
    cell.error.id = `error-${relay}`;
    cell.ruleText.id = `rule-${relay}`;
    cell.switchButton.setAttribute('aria-describedby', cell.error.id);
    item.querySelector('.number').textContent = String(relay);
    cell.switchButton.addEventListener('click', () => switchClicked(cell));
    cell.pulseButton.addEventListener('click', () => pulseClicked(cell));
    cells.push(cell);
    view.relays.append(item);
  }

  function isOn(relay) {
    return report.connected && report.relays[relay - 1].on === true;
  }

  function render() {
    const usable = live && report.connected;
    for (const cell of cells) {
      cell.nameText.textContent = cell.name;
      cell.switchButton.disabled = !usable;
      if (usable) {
        cell.switchButton.setAttribute('aria-pressed', String(isOn(cell.relay)));
      } else {
        // No state is shown rather than a stale one.
        cell.switchButton.removeAttribute('aria-pressed');
      }
      cell.switchButton.classList.toggle('pending', cell.pending);
      cell.switchButton.setAttribute('aria-busy', String(cell.pending));
      cell.stateText.textContent = stateWord(cell, usable);
      cell.ruleText.textContent = ruleWords(cell, usable);
      cell.pulseButton.hidden = cell.pulseMs <= 0;
      cell.pulseButton.disabled = !usable;
      const pulse = `Pulse ${seconds(cell.pulseMs)}`;
      cell.pulseButton.textContent = pulse;
      cell.pulseButton.setAttribute('aria-label', `${pulse}, relay ${cell.relay} ${cell.name}`);
    }
    view.allOn.disabled = !usable;
    view.allOff.disabled = !usable;
    renderConnection();
    tickWhileCounting(usable);
  }

  // The group and the max-on, with the time left while one runs.
  function ruleWords(cell, usable) {
    const words = [];
    if (cell.group) {
      words.push(`Interlock: ${cell.group}`);
    }
    if (usable && cell.offAtLocal > 0) {
      const left = Math.max(0, Math.ceil((cell.offAtLocal - Date.now()) / 1000));
      words.push(`off in ${left}\u00a0s`);
    } else if (cell.maxOnMs > 0) {
      words.push(`Max on ${seconds(cell.maxOnMs)}`);
    }
    return words.join(' · ');
  }

  let tickTimer = 0;
  function tickWhileCounting(usable) {
    window.clearTimeout(tickTimer);
    tickTimer = 0;
    if (usable && cells.some((cell) => cell.offAtLocal > Date.now())) {
      tickTimer = window.setTimeout(render, 1000);
    }
  }

  function renderConnection() {
    const line = view.connection;
    line.classList.toggle('connected', live && report.connected);
    line.classList.toggle('unreachable', live ? !report.connected : downSince !== 0);
    if (!view.tokenForm.hidden) {
      line.textContent = 'Access token needed';
    } else if (gaveUp) {
      line.textContent = 'Hub unreachable: reload the page to try again';
    } else if (!live) {
      line.textContent = downSince === 0 ? 'Connecting to the hub…' : 'Hub unreachable';
    } else if (report.connected) {
      line.textContent = report.board ? `Connected to ${report.board}` : 'Connected to the board';
    } else {
      line.textContent = 'Board unreachable';
    }
    let detail = refusal;
    if (live) {
      detail = report.connected ? '' : String(report.error || '');
    }
    view.connectionDetail.textContent = detail;
    if (newestReadAt) {
      const time = document.createElement('time');
      time.dateTime = newestReadAt;
      time.textContent = new Date(newestReadAt).toLocaleTimeString();
      view.readAt.replaceChildren('State read at ', time);
    }
  }

  function stateWord(cell, usable) {
    if (!usable) {
      return '–';
    }
    if (cell.pending) {
      return '…';
    }
    return isOn(cell.relay) ? 'ON' : 'OFF';
  }

  function seconds(ms) {
    return `${ms / 1000}\u00a0s`;
  }

  // A state body from the socket is always current; one from an HTTP answer only when newer.
  function applyReport(body, fromSocket) {
    if (body === null || typeof body !== 'object' || typeof body.connected !== 'boolean') {
      return;
    }
    if (body.connected) {
      if (!Array.isArray(body.relays) || body.relays.length !== relayCount) {
        return;
      }
      if (!fromSocket && !(body.read_at > newestReadAt)) {
        return;
      }
      if (body.read_at > newestReadAt) {
        newestReadAt = body.read_at;
      }
      for (const cell of cells) {
        const entry = body.relays[cell.relay - 1];
        cell.name = String(entry.name);
        cell.pulseMs = Number.isInteger(entry.pulse_ms) ? entry.pulse_ms : 0;
        cell.group = typeof entry.interlock === 'string' ? entry.interlock : '';
        cell.maxOnMs = Number.isInteger(entry.max_on_ms) ? entry.max_on_ms : 0;
        // Counted from the hub's own read time, so that this clock's offset does not matter.
        const left = Date.parse(entry.off_at) - Date.parse(body.read_at);
        cell.offAtLocal = typeof entry.off_at === 'string' && left >= 0 ? Date.now() + left : 0;
      }
    } else if (!fromSocket) {
      return;
    }
    report = body;
    render();
  }

  function authorization() {
    return token ? { Authorization: `Bearer ${token}` } : {};
  }

  // One API call; resolves to the status (0 when the hub did not answer) and the JSON body.
  async function call(method, path, body) {
    const headers = authorization();
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
    }
    try {
      const response = await fetch(path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        cache: 'no-store',
      });
      const json = await response.json().catch(() => null);
      return { status: response.status, body: json };
    } catch {
      return { status: 0, body: null };
    }
  }

  function errorText(answer) {
    if (answer.body && typeof answer.body.error === 'string') {
      return answer.body.error;
    }
    return answer.status === 0 ? 'The hub did not answer.' : `The hub answered ${answer.status}.`;
  }

  // Shows the state the hub returned, or the error; a refused token asks for the token again.
  function settle(answer, errorLine) {
    errorLine.textContent = answer.status === 200 ? '' : errorText(answer);
    if (answer.status === 200) {
      applyReport(answer.body, false);
    } else if (answer.status === 401) {
      forgetToken();
      askForToken('The hub did not accept the token. Enter it again.');
    }
  }

  async function switchClicked(cell) {
    if (cell.pending || !live || !report.connected) {
      return;
    }
    cell.pending = true;
    cell.error.textContent = '';
    render();
    const answer = await call('PUT', `/api/relays/${cell.relay}`, { on: !isOn(cell.relay) });
    cell.pending = false;
    settle(answer, cell.error);
    render();
  }

  async function pulseClicked(cell) {
    if (cell.pulseButton.classList.contains('pending') || !live || !report.connected) {
      return;
    }
    cell.pulseButton.classList.add('pending');
    cell.error.textContent = '';
    const answer = await call('POST', `/api/relays/${cell.relay}/pulse`, {});
    cell.pulseButton.classList.remove('pending');
    settle(answer, cell.error);
    render();
  }

  async function allClicked(path) {
    if (allPending || !live || !report.connected) {
      return;
    }
    allPending = true;
    view.allError.textContent = '';
    const answer = await call('POST', path, {});
    allPending = false;
    settle(answer, view.allError);
    render();
  }

  view.allOn.addEventListener('click', () => allClicked('/api/all-on'));
  view.allOff.addEventListener('click', () => allClicked('/api/all-off'));

  function forgetToken() {
    token = '';
    sessionStorage.removeItem(tokenKey);
  }

  function askForToken(message) {
    closeSocket();
    window.clearTimeout(retryTimer);
    view.tokenMessage.textContent = message;
    view.tokenForm.hidden = false;
    view.tokenInput.value = '';
    view.tokenInput.focus();
    render();
  }

  view.tokenForm.addEventListener('submit', (event) => {
    event.preventDefault();
    token = view.tokenInput.value.trim();
    view.tokenForm.hidden = true;
    connect();
  });

  function closeSocket() {
    if (socket !== null) {
      socket.onclose = null;
      socket.close();
      socket = null;
    }
    live = false;
    render();
  }

  // Asks the API first: only it can tell a missing or wrong token from a hub that is away.
  async function connect() {
    const probe = await call('GET', '/api/state');
    if (probe.status === 401) {
      const hadToken = token !== '';
      forgetToken();
      askForToken(hadToken ? 'The hub did not accept the token. Enter it again.'
                           : 'This hub asks for an access token.');
      return;
    }
    if (probe.status === 0) {
      refusal = '';
      retryLater();
      return;
    }
    if (token) {
      sessionStorage.setItem(tokenKey, token);
    }
    openSocket();
  }

  function openSocket() {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    const opened = new WebSocket(`${scheme}//${location.host}/api/ws`);
    let accepted = false;
    opened.onopen = () => {
      accepted = true;
      if (token) {
        opened.send(JSON.stringify({ token }));
      }
    };
    opened.onmessage = (event) => {
      let body = null;
      try {
        body = JSON.parse(event.data);
      } catch {
        return;
      }
      live = true;
      downSince = 0;
      retryMs = firstRetryMs;
      refusal = '';
      applyReport(body, true);
    };
    opened.onclose = () => {
      socket = null;
      live = false;
      // The hub answered the probe just before, so a socket it did not accept was refused
      // (an Origin that is not its own, most likely).
      refusal = accepted ? '' : 'The hub refused this page\'s connection.';
      retryLater();
    };
    socket = opened;
  }

  function retryLater() {
    const now = Date.now();
    if (downSince === 0) {
      downSince = now;
    }
    gaveUp = now - downSince > giveUpMs;
    render();
    if (gaveUp) {
      return;
    }
    window.clearTimeout(retryTimer);
    retryTimer = window.setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, longestRetryMs);
  }

  render();
  connect();
})();
