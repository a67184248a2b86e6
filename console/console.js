// Korventa Support supporter console: asks the signalling server for a device with its ID and code,
// makes the WebRTC offer once the person at the device has allowed it, shows the shared screen and
// sends mouse and keyboard actions as RemoteInput messages on the "input" data channel.
'use strict';

(() => {
  const SUPPORTER_PATH = '/korventa-support/supporter';
  const DRAG_THRESHOLD_PX = 4;  // pointer travel with the button held that starts a drag
  const LINE_PIXELS = 16;       // wheel deltas given in lines
  const MAX_TEXT_CHUNK = 1000;  // characters per text message
  const KEPT_MESSAGES = 500;    // sent input messages kept for inspection

  const TEXTS = {
    de: {
      title: 'Korventa Support – Supporter-Konsole',
      deviceId: 'Geräte-ID', code: 'Sicherheitscode', name: 'Dein Name',
      connect: 'Verbinden', hangup: 'Verbindung beenden',
      shortcuts: 'Tastenkürzel', keyCtrlAltDel: 'Strg+Alt+Entf', keyCtrlAltT: 'Strg+Alt+T', keyAltTab: 'Alt+Tab',
      keySuper: 'Super', keyPrint: 'Druck',
      idle: 'Gib die Geräte-ID und den Sicherheitscode ein, die dir die Person am Gerät nennt.',
      badInput: 'Die Geräte-ID hat neun Ziffern, der Sicherheitscode sechs.',
      connecting: 'Verbinde mit dem Server…',
      waiting: 'Warte auf die Bestätigung durch die Person am Gerät…',
      rejected: 'Die Person am Gerät hat die Anfrage abgelehnt.',
      invalid: 'Geräte-ID oder Sicherheitscode ist falsch.',
      locked: 'Zu viele Fehlversuche. Bitte in {duration} erneut versuchen.',
      busy: 'Das Gerät hat gerade eine andere Sitzung oder eine offene Anfrage.',
      cancel: 'Anfrage zurückziehen',
      withdrawn: 'Anfrage zurückgezogen.',
      loggedOut: 'Die Anmeldung ist beendet; die Verbindung wurde getrennt.',
      'request-expired': 'Die Person am Gerät hat die Anfrage nicht innerhalb von 2 Minuten beantwortet.',
      negotiating: 'Verbindung wird aufgebaut…',
      connected: 'Verbunden – der Bildschirm wird übertragen.',
      interrupted: 'Verbindung unterbrochen – versuche weiter…',
      'agent-hangup': 'Die Person am Gerät hat die Verbindung beendet.',
      'agent-offline': 'Das Gerät ist nicht mehr mit dem Server verbunden. Sitzung beendet.',
      'agent-rejected': 'Die Person am Gerät hat die Anfrage abgelehnt.',
      'supporter-hangup': 'Verbindung beendet.',
      'server-shutdown': 'Der Server wird beendet. Sitzung beendet.',
      lost: 'Verbindung verloren. Sitzung beendet.',
      serverLost: 'Die Verbindung zum Server ist abgebrochen.',
      serverUnreachable: 'Der Server ist nicht erreichbar.',
      ended: 'Sitzung beendet.',
      device: 'Gerät {id}',
      link: '{rate} · {fps} Bilder/s · Umlaufzeit {rtt}',
      poorConnection: 'schlechte Verbindung',
      dismissNotice: 'Hinweis schließen',
      sessionTitle: 'Gerät {id} – Korventa Support',
      view: 'Ansicht', viewFit: 'Einpassen', viewActual: '1:1', zoomOut: 'Verkleinern', zoomIn: 'Vergrößern',
      fullscreen: 'Vollbild', scale: '{percent} %', fullResolution: 'Volle Auflösung',
      minutes: '{count} Minuten', minute: '1 Minute', seconds: '{count} Sekunden', second: '1 Sekunde',
    },
    en: {
      title: 'Korventa Support – supporter console',
      deviceId: 'Device ID', code: 'Security code', name: 'Your name',
      connect: 'Connect', hangup: 'Hang up',
      shortcuts: 'Shortcuts', keyCtrlAltDel: 'Ctrl+Alt+Del', keyCtrlAltT: 'Ctrl+Alt+T', keyAltTab: 'Alt+Tab',
      keySuper: 'Super', keyPrint: 'Print',
      idle: 'Enter the device ID and the security code that the person at the device tells you.',
      badInput: 'The device ID has nine digits, the security code six.',
      connecting: 'Connecting to the server…',
      waiting: 'Waiting for the person at the device to allow the connection…',
      rejected: 'The person at the device refused the request.',
      invalid: 'Wrong device ID or security code.',
      locked: 'Too many failed attempts. Please try again in {duration}.',
      busy: 'The device has another session or a pending request right now.',
      cancel: 'Withdraw request',
      withdrawn: 'Request withdrawn.',
      loggedOut: 'The login has ended; the connection was closed.',
      'request-expired': 'The person at the device did not answer the request within 2 minutes.',
      negotiating: 'Establishing the connection…',
      connected: 'Connected – the screen is being shared.',
      interrupted: 'Connection interrupted – still trying…',
      'agent-hangup': 'The person at the device ended the session.',
      'agent-offline': 'The device lost its connection to the server. Session ended.',
      'agent-rejected': 'The person at the device refused the request.',
      'supporter-hangup': 'You ended the session.',
      'server-shutdown': 'The server is shutting down. Session ended.',
      lost: 'Connection lost. Session ended.',
      serverLost: 'The connection to the server broke off.',
      serverUnreachable: 'Cannot reach the server.',
      ended: 'Session ended.',
      device: 'Device {id}',
      link: '{rate} · {fps} fps · round trip {rtt}',
      poorConnection: 'poor connection',
      dismissNotice: 'Dismiss notice',
      sessionTitle: 'Device {id} – Korventa Support',
      view: 'View', viewFit: 'Fit', viewActual: '1:1', zoomOut: 'Zoom out', zoomIn: 'Zoom in',
      fullscreen: 'Full screen', scale: '{percent} %', fullResolution: 'Full resolution',
      minutes: '{count} minutes', minute: '1 minute', seconds: '{count} seconds', second: '1 second',
    },
  };

  // Keys sent by name; everything printable travels as text.
  const NAMED_KEYS = {
    Enter: 'return', Backspace: 'backspace', Escape: 'esc', Tab: 'tab', ArrowUp: 'up', ArrowDown: 'down',
    ArrowLeft: 'left', ArrowRight: 'right', Delete: 'delete', Home: 'home', End: 'end',
    F1: 'f1', F2: 'f2', F3: 'f3', F4: 'f4', F5: 'f5', F6: 'f6', F7: 'f7', F8: 'f8', F9: 'f9', F10: 'f10',
    F11: 'f11', F12: 'f12', PrintScreen: 'print',
    // Agents before these names drop them.
    PageUp: 'pageup', PageDown: 'pagedown', Insert: 'insert', ContextMenu: 'menu', Pause: 'pause',
    ScrollLock: 'scrolllock', CapsLock: 'capslock', NumLock: 'numlock',
  };

  const $ = (id) => document.getElementById(id);
  const form = $('connect-form');
  const statusLine = $('status');
  const sessionView = $('session');
  const sessionInfo = $('session-info');
  const stage = $('stage');
  const video = $('remote');
  const keys = $('keys');
  const cancelButton = $('cancel');
  const notices = new KorventaNotices.NoticeBoard($('notices'), 'de');

  const state = {
    phase: 'idle',          // idle | connecting | waiting | negotiating | connected | ended
    language: 'de',
    statusKey: 'idle',
    statusArgs: {},
    deviceId: '',
    sessionId: '',
    lastReason: '',
  };
  const stats = {
    sent: {},               // kind -> count
    framesDecoded: 0, frameWidth: 0, frameHeight: 0, framesPerSecond: 0,
    iceState: 'new', channelState: 'none',
    link: null,             // { figures: { kbps, fps, roundTripMs, loss, froze }, poor }
    linkSamples: 0,         // seconds of the session with link figures …
    poorSamples: 0,         // … and of those the ones with the poor sign shown
    freezeCount: 0,         // the browser's own count of picture freezes
    inbound: null,          // the latest inbound video figures, as the browser reports them
  };
  const sentMessages = [];

  let ws = null;
  let pc = null;
  let channel = null;
  let pendingCandidates = [];
  let statsTimer = 0;
  const displayPicker = new KorventaDisplays.DisplayPicker($('displays'), (message) => {
    if (!channel || channel.readyState !== 'open') return false;
    channel.send(JSON.stringify(message));
    return true;
  });

  // ---- texts ----------------------------------------------------------------------------------

  function text(key, args = {}) {
    const template = (TEXTS[state.language] || TEXTS.de)[key] || TEXTS.de[key] || key;
    return template.replace(/\{(\w+)\}/g, (_, name) => String(args[name] ?? ''));
  }

  function setLanguage(language) {
    if (!TEXTS[language]) return;
    state.language = language;
    document.documentElement.lang = language;
    clipboard.setLanguage(language);
    chat.setLanguage(language);
    files.setLanguage(language);
    allowances.setLanguage(language);
    login.setLanguage(language);
    renderTitle();
    for (const element of document.querySelectorAll('[data-i18n]')) element.textContent = text(element.dataset.i18n);
    $('shortcuts').setAttribute('aria-label', text('shortcuts'));
    $('view').setAttribute('aria-label', text('view'));
    for (const button of document.querySelectorAll('[data-lang]')) {
      button.setAttribute('aria-pressed', String(button.dataset.lang === language));
    }
    renderStatus();
    renderLink();
    applyView();
    notices.setLanguage(language, { dismiss: text('dismissNotice') });
    displayPicker.setLanguage(language);
    if (state.deviceId) sessionInfo.textContent = text('device', { id: formatId(state.deviceId) });
  }

  function setStatus(key, args = {}, isError = false) {
    state.statusKey = key;
    state.statusArgs = args;
    statusLine.classList.toggle('error', isError);
    renderStatus();
  }

  function renderStatus() {
    const args = state.statusKey === 'locked' ? { duration: duration(state.statusArgs.seconds) } : state.statusArgs;
    statusLine.textContent = text(state.statusKey, args);
  }

  // "5 Minuten", "1 Minute 30 Sekunden", "45 Sekunden" in the console's language.
  function duration(totalSeconds) {
    const seconds = Math.max(0, Math.ceil(Number(totalSeconds) || 0));
    const minutes = Math.floor(seconds / 60);
    const rest = seconds % 60;
    const part = (count, one, many) => (count === 1 ? text(one) : text(many, { count }));
    if (minutes === 0) return part(rest, 'second', 'seconds');
    return rest === 0 ? part(minutes, 'minute', 'minutes')
      : `${part(minutes, 'minute', 'minutes')} ${part(rest, 'second', 'seconds')}`;
  }

  // While a request or session runs, the tab is named after its device, so that two tabs can be told apart.
  function renderTitle() {
    const busy = state.deviceId && ['waiting', 'negotiating', 'connected'].includes(state.phase);
    document.title = busy ? text('sessionTitle', { id: formatId(state.deviceId) }) : text('title');
  }

  function formatId(id) {
    return id.replace(/(\d{3})(?=\d)/g, '$1 ');
  }

  // ---- phases ---------------------------------------------------------------------------------

  function setPhase(phase) {
    state.phase = phase;
    const inSession = phase === 'negotiating' || phase === 'connected';
    const asking = phase === 'connecting' || phase === 'waiting';
    form.hidden = inSession;
    sessionView.hidden = !inSession;
    for (const element of form.elements) element.disabled = asking && element !== cancelButton;
    cancelButton.hidden = !asking;
    renderTitle();
  }

  function endSession(statusKey, isError = false) {
    teardownPeer();
    if (ws) {
      const socket = ws;
      ws = null;
      socket.onclose = null;
      socket.close();
    }
    state.sessionId = '';
    state.lastReason = statusKey;
    setPhase(statusKey === 'idle' ? 'idle' : 'ended');
    setStatus(statusKey, {}, isError);
  }

  // ---- signalling -----------------------------------------------------------------------------

  function sendToServer(message) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
  }

  function connect(deviceId, code, name) {
    state.deviceId = deviceId;
    setPhase('connecting');
    setStatus('connecting');
    const socket = new WebSocket(`wss://${location.host}${SUPPORTER_PATH}`);
    ws = socket;
    socket.onopen = () => socket.send(JSON.stringify({ type: 'connect', deviceId, code, name }));
    socket.onmessage = (event) => {
      let message;
      try { message = JSON.parse(event.data); } catch { return; }
      if (message && typeof message === 'object' && ws === socket) onServerMessage(message);
    };
    socket.onclose = () => {
      if (ws !== socket) return;
      ws = null;
      const wasOpen = state.phase !== 'connecting';
      endSession(wasOpen ? 'serverLost' : 'serverUnreachable', true);
    };
  }

  function onServerMessage(message) {
    switch (message.type) {
      case 'waiting':
        state.sessionId = String(message.sessionId || '');
        setPhase('waiting');
        setStatus('waiting');
        break;
      case 'denied':
        if (message.reason === 'locked') {
          endSession('locked', true);
          setStatus('locked', { seconds: Number(message.retryAfter) || 0 }, true);
        } else {
          endSession(message.reason === 'busy' ? 'busy' : 'invalid', true);
        }
        break;
      case 'rejected':
        endSession('rejected', true);
        break;
      case 'session-start':
        if (message.sessionId !== state.sessionId) return;
        startPeer(Array.isArray(message.iceServers) ? message.iceServers : []);
        break;
      case 'signal':
        if (message.sessionId === state.sessionId && message.data && typeof message.data === 'object') {
          onRemoteSignal(message.data);
        }
        break;
      case 'session-end':
        if (message.sessionId && message.sessionId !== state.sessionId) return;
        endSession(TEXTS.de[message.reason] ? message.reason : 'ended', message.reason !== 'supporter-hangup');
        break;
      default:
        break;
    }
  }

  // ---- WebRTC ---------------------------------------------------------------------------------

  function startPeer(iceServers) {
    // The server renews the code when the person allows a request: the one in the form is used up.
    $('code').value = '';
    setPhase('negotiating');
    setStatus('negotiating');
    sessionInfo.textContent = text('device', { id: formatId(state.deviceId) });
    pendingCandidates = [];
    clipboard.reset();
    chat.reset();
    allowances.reset();
    files.reset();
    pc = new RTCPeerConnection({ iceServers });
    pc.addTransceiver('video', { direction: 'recvonly' });
    channel = pc.createDataChannel('input');
    files.useChannel(pc.createDataChannel('files'));
    stats.channelState = 'connecting';
    channel.onopen = () => { stats.channelState = 'open'; };
    channel.onclose = () => { stats.channelState = 'closed'; };
    channel.onmessage = (event) => {
      if (typeof event.data === 'string' && displayPicker.handle(event.data)) {
        renderFullResolution();
        return;
      }
      receiveFromAgent(event.data);
    };
    pc.onicecandidate = (event) => {
      if (!event.candidate || !event.candidate.candidate) return;
      sendSignal({ candidate: {
        candidate: event.candidate.candidate,
        sdpMLineIndex: event.candidate.sdpMLineIndex ?? 0,
        sdpMid: event.candidate.sdpMid ?? null,
      } });
    };
    pc.ontrack = (event) => {
      video.srcObject = event.streams[0] || new MediaStream([event.track]);
      video.play().catch(() => {});
    };
    pc.oniceconnectionstatechange = () => {
      if (!pc) return;
      stats.iceState = pc.iceConnectionState;
      switch (pc.iceConnectionState) {
        case 'connected':
        case 'completed':
          setPhase('connected');
          setStatus('connected');
          focusKeys();
          break;
        case 'disconnected':
          setStatus('interrupted', {}, true);
          break;
        case 'failed':
        case 'closed':
          sendToServer({ type: 'hangup', sessionId: state.sessionId });
          endSession('lost', true);
          break;
        default:
          break;
      }
    };
    pc.createOffer()
      .then((offer) => pc.setLocalDescription(offer).then(() => offer))
      .then((offer) => sendSignal({ sdp: { type: offer.type, sdp: offer.sdp } }))
      .catch(() => {
        sendToServer({ type: 'hangup', sessionId: state.sessionId });
        endSession('lost', true);
      });
    statsTimer = setInterval(collectStats, 1000);
  }

  function sendSignal(data) {
    sendToServer({ type: 'signal', sessionId: state.sessionId, data });
  }

  function onRemoteSignal(data) {
    if (!pc) return;
    if (data.sdp && typeof data.sdp === 'object' && typeof data.sdp.sdp === 'string') {
      const type = data.sdp.type === 'pranswer' ? 'pranswer' : 'answer';
      pc.setRemoteDescription({ type, sdp: data.sdp.sdp })
        .then(() => {
          const queued = pendingCandidates;
          pendingCandidates = [];
          for (const candidate of queued) addCandidate(candidate);
        })
        .catch(() => {});
    } else if (data.candidate && typeof data.candidate === 'object') {
      if (pc.remoteDescription) addCandidate(data.candidate);
      else pendingCandidates.push(data.candidate);
    }
  }

  function addCandidate(c) {
    if (!pc || typeof c.candidate !== 'string') return;
    pc.addIceCandidate({
      candidate: c.candidate,
      sdpMLineIndex: Number.isInteger(c.sdpMLineIndex) ? c.sdpMLineIndex : 0,
      sdpMid: typeof c.sdpMid === 'string' ? c.sdpMid : null,
    }).catch(() => {});
  }

  function teardownPeer() {
    clearInterval(statsTimer);
    statsTimer = 0;
    linkMonitor = null;
    stats.link = null;
    stats.linkSamples = 0;
    stats.poorSamples = 0;
    renderLink();
    notices.clear();
    chat.reset();
    allowances.reset();
    files.reset();
    pointer = null;
    // Closing the channel first lets the other side notice the end at once.
    if (channel) { try { channel.close(); } catch { /* already closed */ } }
    if (pc) { try { pc.close(); } catch { /* already closed */ } }
    channel = null;
    pc = null;
    video.srcObject = null;
    displayPicker.reset();
    renderFullResolution();
    resetView();
  }

  // ---- link ------------------------------------------------------------------------------------

  let linkMonitor = null;

  function renderLink() {
    const link = stats.link;
    const linkLine = $('link');
    if (!linkLine) return;
    if (!link || !link.figures) {
      linkLine.textContent = '';
      linkLine.classList.remove('poor');
      return;
    }
    const f = link.figures;
    const figures = text('link', {
      rate: KorventaLinkQuality.formatRate(f.kbps, state.language),
      fps: Math.round(f.fps),
      rtt: f.roundTripMs === null ? '–' : `${Math.round(f.roundTripMs)} ms`,
    });
    linkLine.textContent = link.poor ? `${text('poorConnection')} · ${figures}` : figures;
    linkLine.classList.toggle('poor', link.poor);
  }

  async function collectStats() {
    if (!pc) return;
    try {
      const report = await pc.getStats();
      if (!linkMonitor) linkMonitor = new KorventaLinkQuality.LinkMonitor();
      stats.link = linkMonitor.update(Array.from(report.values()));
      if (stats.link.figures) {
        stats.linkSamples += 1;
        if (stats.link.poor) stats.poorSamples += 1;
      }
      renderLink();
      report.forEach((entry) => {
        if (entry.type === 'inbound-rtp' && entry.kind === 'video') {
          stats.freezeCount = entry.freezeCount || 0;
          stats.inbound = {
            packetsReceived: entry.packetsReceived, packetsLost: entry.packetsLost, nackCount: entry.nackCount,
            pliCount: entry.pliCount, firCount: entry.firCount, framesDropped: entry.framesDropped,
            framesReceived: entry.framesReceived, totalFreezesDuration: entry.totalFreezesDuration,
          };
          stats.framesDecoded = entry.framesDecoded || 0;
          stats.frameWidth = entry.frameWidth || 0;
          stats.frameHeight = entry.frameHeight || 0;
          stats.framesPerSecond = entry.framesPerSecond || 0;
        }
      });
    } catch { /* the peer went away meanwhile */ }
  }

  // ---- messages of the agent and extension messages ---------------------------------------------

  // Each feature takes the kinds it knows; a kind none knows is ignored.
  const MAX_AGENT_MESSAGE = 256 * 1024;
  const agentMessageHandlers = [];
  function receiveFromAgent(data) {
    if (typeof data !== 'string' || data.length > MAX_AGENT_MESSAGE) return;
    let message;
    try { message = JSON.parse(data); } catch { return; }
    if (!message || typeof message !== 'object' || typeof message.kind !== 'string') return;
    for (const handle of agentMessageHandlers) if (handle(message)) return;
  }

  function sendToAgent(message) {
    if (!channel || channel.readyState !== 'open') return false;
    channel.send(JSON.stringify(message));
    stats.sent[message.kind] = (stats.sent[message.kind] || 0) + 1;
    return true;
  }

  // ---- input ----------------------------------------------------------------------------------

  function sendInput(kind, fields = {}) {
    const message = {
      kind, x: 0, y: 0, dx: 0, dy: 0, command: false, option: false, controlKey: false, shift: false, ...fields,
    };
    if (!channel || channel.readyState !== 'open') return false;
    channel.send(JSON.stringify(message));
    stats.sent[kind] = (stats.sent[kind] || 0) + 1;
    sentMessages.push(message);
    if (sentMessages.length > KEPT_MESSAGES) sentMessages.shift();
    return true;
  }

  // The rectangle the picture actually covers inside the video element (letterboxing excluded).
  function contentRect() {
    const box = video.getBoundingClientRect();
    const width = video.videoWidth;
    const height = video.videoHeight;
    if (!width || !height || !box.width || !box.height) return null;
    const scale = Math.min(box.width / width, box.height / height);
    const w = width * scale;
    const h = height * scale;
    return { left: box.left + (box.width - w) / 2, top: box.top + (box.height - h) / 2, width: w, height: h };
  }

  // Position as fractions of the picture; null outside it unless `clamp`.
  function fractions(event, clamp = false) {
    const rect = contentRect();
    if (!rect) return null;
    let x = (event.clientX - rect.left) / rect.width;
    let y = (event.clientY - rect.top) / rect.height;
    if (clamp) {
      x = Math.min(1, Math.max(0, x));
      y = Math.min(1, Math.max(0, y));
    } else if (x < 0 || x > 1 || y < 0 || y > 1) {
      return null;
    }
    return { x, y };
  }

  let pointer = null;        // the left button is held: { start, startClient, dragging }
  let pendingMove = null;    // latest pointer position not yet sent
  let moveFrame = 0;

  function flushMove() {
    if (moveFrame) cancelAnimationFrame(moveFrame);
    moveFrame = 0;
    if (!pendingMove) return;
    const { kind, at } = pendingMove;
    pendingMove = null;
    sendInput(kind, at);
  }

  function queueMove(kind, at) {
    pendingMove = { kind, at };
    if (!moveFrame) moveFrame = requestAnimationFrame(() => { moveFrame = 0; flushMove(); });
  }

  // The modifiers the supporter holds with a mouse action; the agent presses them around it.
  function heldModifiers(event) {
    return { command: event.metaKey, option: event.altKey, controlKey: event.ctrlKey, shift: event.shiftKey };
  }

  function focusKeys() {
    keys.focus({ preventScroll: true });
  }

  video.addEventListener('pointerdown', (event) => {
    event.preventDefault();  // keep the focus on the keyboard catcher (and no autoscroll on the middle button)
    focusKeys();
    if (event.button !== 0) return;
    const at = fractions(event);
    if (!at) return;
    video.setPointerCapture(event.pointerId);
    pointer = { start: at, startClient: { x: event.clientX, y: event.clientY }, dragging: false };
  });

  video.addEventListener('pointermove', (event) => {
    if (pointer) {
      const travel = Math.hypot(event.clientX - pointer.startClient.x, event.clientY - pointer.startClient.y);
      if (!pointer.dragging && travel >= DRAG_THRESHOLD_PX) {
        flushMove();
        pointer.dragging = true;
        sendInput('dragStart', { ...pointer.start, ...heldModifiers(event) });
      }
      if (pointer.dragging) queueMove('dragMove', fractions(event, true));
      return;
    }
    const at = fractions(event);
    if (at) queueMove('move', at);
  });

  // Every click goes out at once. A double click is two clicks in quick succession, which the person's
  // desktop tells apart by their timing as it does for its own mouse.
  const BUTTON_KINDS = { 1: 'middleClick', 2: 'rightClick' };
  video.addEventListener('pointerup', (event) => {
    if (BUTTON_KINDS[event.button]) {
      const at = fractions(event);
      if (at) {
        flushMove();
        sendInput(BUTTON_KINDS[event.button], { ...at, ...heldModifiers(event) });
      }
      return;
    }
    if (event.button !== 0 || !pointer) return;
    const current = pointer;
    pointer = null;
    flushMove();
    if (current.dragging) {
      sendInput('dragEnd', { ...fractions(event, true), ...heldModifiers(event) });
      return;
    }
    sendInput('click', { ...current.start, ...heldModifiers(event) });
  });

  video.addEventListener('pointercancel', () => {
    if (pointer && pointer.dragging) sendInput('dragEnd', pointer.start);
    pointer = null;
  });

  video.addEventListener('contextmenu', (event) => event.preventDefault());
  video.addEventListener('auxclick', (event) => event.preventDefault());

  video.addEventListener('wheel', (event) => {
    event.preventDefault();
    const unit = event.deltaMode === 1 ? LINE_PIXELS : event.deltaMode === 2 ? (contentRect()?.height || 800) : 1;
    // Positive amounts scroll up and to the left, as on the device's side.
    const dx = -event.deltaX * unit;
    const dy = -event.deltaY * unit;
    if (!dx && !dy) return;
    flushMove();
    sendInput('scroll', { dx, dy, ...heldModifiers(event) });
  }, { passive: false });

  keys.addEventListener('keydown', (event) => {
    if (event.isComposing || event.keyCode === 229) return;
    const altGraph = event.getModifierState && event.getModifierState('AltGraph');
    const shortcut = !altGraph && (event.ctrlKey || event.metaKey || event.altKey);
    const keyName = NAMED_KEYS[event.key] || (shortcut ? KorventaKeys.shortcutKeyName(event) : null);
    if (!keyName) return;  // printable input arrives through the input event
    event.preventDefault();
    flushMove();
    sendInput('key', {
      keyName,
      command: event.metaKey, option: event.altKey && !altGraph, controlKey: event.ctrlKey && !altGraph,
      shift: event.shiftKey,
    });
  });

  function sendTyped() {
    const value = keys.value;
    keys.value = '';
    if (value) typeText(value);
  }

  function typeText(value) {
    flushMove();
    const characters = Array.from(value.replace(/\r\n?/g, '\n'));
    for (let i = 0; i < characters.length; i += MAX_TEXT_CHUNK) {
      if (!sendInput('text', { text: characters.slice(i, i + MAX_TEXT_CHUNK).join('') })) return false;
    }
    return true;
  }

  keys.addEventListener('input', (event) => {
    if (event.isComposing) return;
    sendTyped();
  });
  keys.addEventListener('compositionend', sendTyped);

  stage.addEventListener('pointerdown', () => focusKeys());

  // ---- view -------------------------------------------------------------------------------------

  // "fit" shows the whole picture as large as the stage allows; "scaled" shows it at `scale` pixels of
  // the supporter's screen per pixel of the picture (1 = real size), scrolled inside the stage.
  const ZOOM_STEPS = [0.25, 0.5, 0.75, 1, 1.5, 2, 3];
  const view = { mode: 'fit', scale: 1 };

  function fitScale() {
    const width = video.videoWidth;
    const height = video.videoHeight;
    if (!width || !height || !stage.clientWidth || !stage.clientHeight) return 1;
    return Math.min(stage.clientWidth / width, stage.clientHeight / height) * window.devicePixelRatio;
  }

  function shownScale() {
    return view.mode === 'fit' ? fitScale() : view.scale;
  }

  function applyView() {
    const scaled = view.mode === 'scaled' && video.videoWidth > 0;
    // The point in the middle of the stage stays in the middle when the scale changes.
    const middle = {
      x: (stage.scrollLeft + stage.clientWidth / 2) / Math.max(1, stage.scrollWidth),
      y: (stage.scrollTop + stage.clientHeight / 2) / Math.max(1, stage.scrollHeight),
    };
    stage.classList.toggle('scaled', scaled);
    video.style.width = scaled ? `${video.videoWidth * view.scale / window.devicePixelRatio}px` : '';
    video.style.height = scaled ? `${video.videoHeight * view.scale / window.devicePixelRatio}px` : '';
    if (scaled) {
      stage.scrollLeft = middle.x * stage.scrollWidth - stage.clientWidth / 2;
      stage.scrollTop = middle.y * stage.scrollHeight - stage.clientHeight / 2;
    }
    const actual = scaled && view.scale === 1;
    for (const button of document.querySelectorAll('#view [data-view="fit"], #view [data-view="actual"]')) {
      button.setAttribute('aria-pressed', String(button.dataset.view === 'fit' ? !scaled : actual));
    }
    $('scale').textContent = video.videoWidth ? text('scale', { percent: Math.round(shownScale() * 100) }) : '';
  }

  function setView(mode, scale = view.scale) {
    view.mode = mode;
    view.scale = scale;
    applyView();
  }

  function zoom(direction) {
    const current = shownScale();
    const next = direction > 0 ? ZOOM_STEPS.find((step) => step > current + 1e-6)
      : ZOOM_STEPS.slice().reverse().find((step) => step < current - 1e-6);
    if (next !== undefined) setView('scaled', next);
  }

  // Full screen shows the stage alone; where the browser can, it also hands the keys that it or the
  // supporter's desktop would keep (Ctrl+W, Alt+Tab, …) to the page, so they reach the person.
  async function toggleFullscreen() {
    if (document.fullscreenElement) {
      await document.exitFullscreen().catch(() => {});
      return;
    }
    try {
      await stage.requestFullscreen();
    } catch {
      return;
    }
    if (navigator.keyboard && typeof navigator.keyboard.lock === 'function') navigator.keyboard.lock().catch(() => {});
  }

  document.addEventListener('fullscreenchange', () => {
    if (!document.fullscreenElement && navigator.keyboard && typeof navigator.keyboard.unlock === 'function') {
      navigator.keyboard.unlock();
    }
    applyView();
    focusKeys();
  });

  // The display at its own size instead of at most 1920 pixels wide: offered when the agent's display
  // announcement says it can; the agent's next announcement shows the choice in force.
  const fullResolutionButton = document.querySelector('#view [data-view="fullResolution"]');
  function renderFullResolution() {
    const announced = displayPicker.state;
    const known = announced && typeof announced.fullResolution === 'boolean';
    fullResolutionButton.hidden = !known;
    fullResolutionButton.setAttribute('aria-pressed', String(Boolean(known && announced.fullResolution)));
  }

  function toggleFullResolution() {
    const announced = displayPicker.state;
    if (!announced || typeof announced.fullResolution !== 'boolean') return;
    sendToAgent({ kind: 'fullResolution', on: !announced.fullResolution });
  }

  const VIEW_ACTIONS = {
    fit: () => setView('fit'),
    actual: () => setView('scaled', 1),
    zoomIn: () => zoom(1),
    zoomOut: () => zoom(-1),
    fullscreen: toggleFullscreen,
    fullResolution: toggleFullResolution,
  };
  for (const button of document.querySelectorAll('#view [data-view]')) {
    button.addEventListener('click', () => {
      VIEW_ACTIONS[button.dataset.view]();
      focusKeys();
    });
  }
  video.addEventListener('resize', applyView);
  window.addEventListener('resize', applyView);

  function resetView() {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    setView('fit', 1);
  }

  // ---- form -----------------------------------------------------------------------------------

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (state.phase === 'connecting' || state.phase === 'waiting') return;
    const deviceId = $('device-id').value.replace(/\D/g, '');
    const code = $('code').value.replace(/\D/g, '');
    const name = login.supporterName ?? $('name').value.trim().slice(0, 64);
    if (deviceId.length !== 9 || code.length !== 6) {
      setStatus('badInput', {}, true);
      return;
    }
    connect(deviceId, code, name);
  });

  // Shortcuts that the supporter's own browser or desktop keeps for itself, as buttons: data-key is the
  // key name, data-modifiers the held modifiers (option = Alt, controlKey = Ctrl, command = Super).
  for (const button of document.querySelectorAll('#shortcuts [data-key]')) {
    button.addEventListener('click', () => {
      const held = (button.dataset.modifiers || '').split(' ').filter(Boolean);
      flushMove();
      sendInput('key', {
        keyName: button.dataset.key,
        command: held.includes('command'), option: held.includes('option'),
        controlKey: held.includes('controlKey'), shift: held.includes('shift'),
      });
      focusKeys();
    });
  }

  // Withdraws the request on the server at once; the person's window goes back to ready.
  cancelButton.addEventListener('click', () => {
    if (state.phase !== 'connecting' && state.phase !== 'waiting') return;
    if (state.sessionId) sendToServer({ type: 'hangup', sessionId: state.sessionId });
    endSession('withdrawn');
  });

  $('hangup').addEventListener('click', () => {
    sendToServer({ type: 'hangup', sessionId: state.sessionId });
    endSession('supporter-hangup');
  });

  for (const button of document.querySelectorAll('[data-lang]')) {
    button.addEventListener('click', () => setLanguage(button.dataset.lang));
  }

  const clipboard = KorventaClipboard.attach({ root: $('clipboard'), send: sendToAgent, typeText });
  agentMessageHandlers.push(clipboard.receive);
  agentMessageHandlers.push((message) => notices.receive(message));
  const chat = KorventaChat.attach({ root: $('chat'), send: sendToAgent });
  agentMessageHandlers.push(chat.receive);
  const allowances = KorventaAllowances.attach({
    root: $('allowances'), onControlBack: () => notices.dropWatchOnly('person'),
  });
  agentMessageHandlers.push(allowances.receive);
  const files = KorventaFiles.attach({ root: $('files'), dropTarget: $('stage') });
  // With accounts, the person is shown the account's name; a login that ends takes the session with it.
  const login = KorventaLogin.attach({
    form: $('login-form'), accountBar: $('account'),
    onChange: (account) => {
      $('name-field').hidden = !!account;
      if (account === null && state.phase !== 'idle' && state.phase !== 'ended') endSession('loggedOut', true);
    },
  });

  // A small window onto the console's state for tests and diagnostics.
  window.korventaConsole = {
    get state() { return { ...state }; },
    get stats() { return { ...stats, sent: { ...stats.sent } }; },
    get sentMessages() { return sentMessages.slice(); },
    get displays() { return displayPicker.state; },
    contentRect,
    get view() { return { ...view, shown: shownScale() }; },
    get clipboard() { return clipboard.record; },
    get chat() { return chat.record; },
    get allowed() { return allowances.state; },
    get files() { return files.record; },
    get login() { return login.state; },
    get filesReceived() { return files.received; },
    setLanguage,
    statusText: () => statusLine.textContent,
    notices: () => notices.texts(),
  };

  const requested = new URLSearchParams(location.search).get('lang');
  const preferred = requested || ((navigator.language || 'de').toLowerCase().startsWith('de') ? 'de' : 'en');
  setLanguage(TEXTS[preferred] ? preferred : 'de');
  setPhase('idle');
  setStatus('idle');
})();
