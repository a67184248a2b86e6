// Files between the supporter and the person, on the data channel labelled "files" (messages in
// transfer/FileMessage.h of the agent). To the person: "Datei senden" (the button or a file dropped on the
// picture). From the person: the files they pick in the agent's window arrive here, are checked against
// their SHA-256 and offered as a browser download; "Datei anfordern" asks the person for one (with an
// optional reason of at most 200 characters), which only shows them the request. Each file is offered
// first; the person accepts or refuses it in the agent's window (no answer within 60 s is a refusal). An
// accepted file goes in binary chunks of at most 64 KiB, read from disk a piece at a time and hashed on the
// way (SHA-256, announced at the end); the sender waits while the channel holds more than a little and while
// more than the link carries in its own delay and a tenth of a second (at most 8 MiB) is not yet on the
// person's disk (FilePacer), so neither side ever holds the file whole and a slow link is not flooded.
// Either side may cancel at any time. An agent that knows no files never opens the channel's other end: the offer then
// goes unanswered. Loaded by the console page (KorventaFiles.attach); the pure parts are also a CommonJS
// module for the tests.
(function (root) {
  'use strict';

  const CHUNK_BYTES = 64 * 1024;
  const HEADER_BYTES = 16;
  const CHUNK_DATA = CHUNK_BYTES - HEADER_BYTES;
  const READ_BYTES = 1024 * 1024;                 // read from disk this much at a time
  const MAX_UNACKNOWLEDGED = 8 * 1024 * 1024;     // the agent's fileProgress must keep up
  const BUFFERED_HIGH = 1024 * 1024;              // the channel's own buffer
  const BUFFERED_LOW = 256 * 1024;
  const FIRST_PERSON_ID = 0x80000000;             // the agent numbers its transfers from here
  const PROGRESS_STEP = 1024 * 1024;
  const BLOB_STEP = 16 * 1024 * 1024;             // received pieces are folded into a Blob this often
  const MAX_REASON = 200;
  // Pacing by what arrives (FilePacer): an agent that confirms at least every PROGRESS_MS_LIMIT ms says so
  // in its acceptance ("progressMs"); then in flight at most the rate the agent confirms times the
  // shortest time a byte took to be confirmed plus HEADROOM_MS, and in the channel's own buffer at most
  // BUFFER_SECONDS of the rate.
  const PROGRESS_MS_LIMIT = 1000;
  const RATE_WINDOW_MS = 2000;
  const RATE_SPAN_MS = 200;
  const HEADROOM_MS = 100;
  const BUFFER_SECONDS = 0.2;
  const MIN_IN_FLIGHT = 64 * 1024;
  const FIRST_IN_FLIGHT = 64 * 1024;
  // Paced chunks carry CHUNK_SECONDS of the rate (at least MIN_CHUNK_DATA): on a slow link a lost packet
  // then holds up a small message, and the confirmations come in small steps.
  const CHUNK_SECONDS = 0.05;
  const MIN_CHUNK_DATA = 8 * 1024;

  // A binary chunk of the agent: { id, offset, data }, or null.
  function decodeChunk(buffer) {
    if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < HEADER_BYTES || buffer.byteLength > CHUNK_BYTES) return null;
    const view = new DataView(buffer);
    if (view.getUint32(0) !== 0x4b564631) return null;
    return { id: view.getUint32(4), offset: view.getUint32(8) * 0x100000000 + view.getUint32(12),
             data: new Uint8Array(buffer, HEADER_BYTES) };
  }

  // ---- SHA-256, fed piece by piece ------------------------------------------------------------------
  const K = new Uint32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  ]);

  class Sha256 {
    constructor() {
      this.h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
      this.w = new Int32Array(64);
      this.block = new Uint8Array(64);
      this.filled = 0;
      this.length = 0;
    }

    compress(bytes, at) {
      const w = this.w;
      for (let i = 0, j = at; i < 16; i += 1, j += 4) {
        w[i] = (bytes[j] << 24) | (bytes[j + 1] << 16) | (bytes[j + 2] << 8) | bytes[j + 3];
      }
      for (let i = 16; i < 64; i += 1) {
        const x = w[i - 15];
        const y = w[i - 2];
        w[i] = (w[i - 16] + (((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3)) + w[i - 7] +
                (((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10))) | 0;
      }
      const h = this.h;
      let a = h[0] | 0; let b = h[1] | 0; let c = h[2] | 0; let d = h[3] | 0;
      let e = h[4] | 0; let f = h[5] | 0; let g = h[6] | 0; let k = h[7] | 0;
      for (let i = 0; i < 64; i += 1) {
        const t1 = (k + (((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7))) +
                    ((e & f) ^ (~e & g)) + K[i] + w[i]) | 0;
        const t2 = ((((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10))) +
                    ((a & b) ^ (a & c) ^ (b & c))) | 0;
        k = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
      }
      h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
    }

    update(bytes) {
      let at = 0;
      this.length += bytes.length;
      if (this.filled > 0) {
        const take = Math.min(64 - this.filled, bytes.length);
        this.block.set(bytes.subarray(0, take), this.filled);
        this.filled += take;
        at = take;
        if (this.filled < 64) return;
        this.compress(this.block, 0);
        this.filled = 0;
      }
      for (; at + 64 <= bytes.length; at += 64) this.compress(bytes, at);
      this.block.set(bytes.subarray(at), 0);
      this.filled = bytes.length - at;
    }

    hex() {
      const bits = this.length * 8;
      const tail = new Uint8Array(this.filled + 9 > 64 ? 128 : 64);
      tail.set(this.block.subarray(0, this.filled));
      tail[this.filled] = 0x80;
      const view = new DataView(tail.buffer);
      view.setUint32(tail.length - 8, Math.floor(bits / 0x100000000));
      view.setUint32(tail.length - 4, bits >>> 0);
      for (let at = 0; at < tail.length; at += 64) this.compress(tail, at);
      return Array.from(this.h, (x) => x.toString(16).padStart(8, '0')).join('');
    }
  }

  // One binary chunk: "KVF1", the transfer's id (uint32) and the offset (uint64), big endian, then the bytes.
  function encodeChunk(id, offset, data) {
    const chunk = new Uint8Array(HEADER_BYTES + data.length);
    chunk.set([0x4b, 0x56, 0x46, 0x31], 0);
    const view = new DataView(chunk.buffer);
    view.setUint32(4, id);
    view.setUint32(8, Math.floor(offset / 0x100000000));
    view.setUint32(12, offset >>> 0);
    chunk.set(data, HEADER_BYTES);
    return chunk;
  }

  // How much of a file to the person may be on its way. The agent's "fileProgress" says what is on its
  // disk; the rate at which that grows is what the way to the person carries now, and the shortest time
  // from sending a byte to its confirmation is that way's own delay. Keeping in flight only the rate times
  // that delay plus HEADROOM_MS keeps the queue at the link's bottleneck at about HEADROOM_MS, so the
  // picture's feedback and the supporter's input, which share the way to the person, are not held up
  // behind the file; while the queue is shorter than that the window grows, so a fast link is filled. An
  // agent that confirms only every MiB (no "progressMs") gets the fixed window of before.
  class FilePacer {
    constructor(progressMs) {
      this.paced = Number.isSafeInteger(progressMs) && progressMs > 0 && progressMs <= PROGRESS_MS_LIMIT;
      this.samples = [];   // { at (ms), received }
      this.unconfirmed = [];  // { end (offset after the chunk), at (ms) } of chunks sent, not yet confirmed
      this.shortestDelay = null;  // ms from sending a chunk to its confirmation, the shortest seen
    }

    sent(end, at) {
      if (this.paced) this.unconfirmed.push({ end, at });
    }

    confirmed(received, at) {
      this.samples.push({ at, received });
      while (this.samples.length > 2 && at - this.samples[0].at > RATE_WINDOW_MS) this.samples.shift();
      let newest = null;
      while (this.unconfirmed.length > 0 && this.unconfirmed[0].end <= received) newest = this.unconfirmed.shift();
      // The shortest of the whole transfer: a queue the file itself keeps up never counts as the way's delay.
      if (newest && (this.shortestDelay === null || at - newest.at < this.shortestDelay)) this.shortestDelay = at - newest.at;
    }

    // Bytes a second confirmed over the last RATE_WINDOW_MS; 0 until confirmations span RATE_SPAN_MS.
    rate() {
      const first = this.samples[0];
      const last = this.samples[this.samples.length - 1];
      if (!first || last.at - first.at < RATE_SPAN_MS) return 0;
      return ((last.received - first.received) * 1000) / (last.at - first.at);
    }

    inFlightLimit() {
      if (!this.paced) return MAX_UNACKNOWLEDGED;
      const rate = this.rate();
      if (rate === 0 || this.shortestDelay === null) return FIRST_IN_FLIGHT;
      const limit = (rate * (this.shortestDelay + HEADROOM_MS)) / 1000;
      return Math.round(Math.min(MAX_UNACKNOWLEDGED, Math.max(MIN_IN_FLIGHT, limit)));
    }

    // The bytes of the next chunk.
    chunkBytes() {
      if (!this.paced) return CHUNK_DATA;
      const rate = this.rate();
      if (rate === 0) return MIN_CHUNK_DATA * 2;
      return Math.round(Math.min(CHUNK_DATA, Math.max(MIN_CHUNK_DATA, rate * CHUNK_SECONDS)));
    }

    // The channel's buffer: sending waits above this, until it is down to half.
    bufferLimit() {
      if (!this.paced) return BUFFERED_HIGH;
      const rate = this.rate();
      if (rate === 0) return Math.min(BUFFERED_HIGH, FIRST_IN_FLIGHT);
      return Math.round(Math.min(BUFFERED_HIGH, Math.max(MIN_IN_FLIGHT, rate * BUFFER_SECONDS)));
    }
  }

  const REASONS = ['person', 'noAnswer', 'tooLarge', 'noSpace', 'notAllowed', 'busy',
                   'hash', 'size', 'order', 'diskFull', 'writeError'];

  // A message of the agent about a transfer, or null when it is none: { kind, id, … }.
  function decodeFileReply(message) {
    if (!message || typeof message !== 'object' || !Number.isSafeInteger(message.id) || message.id < 1) return null;
    switch (message.kind) {
      case 'fileAccepted':
        return { kind: message.kind, id: message.id,
                 progressMs: Number.isSafeInteger(message.progressMs) ? message.progressMs : null };
      case 'fileCancel':
        return { kind: message.kind, id: message.id };
      case 'fileRefused': case 'fileFailed':
        return { kind: message.kind, id: message.id, reason: REASONS.includes(message.reason) ? message.reason : 'unknown',
                 limit: Number.isSafeInteger(message.limit) ? message.limit : null };
      case 'fileProgress':
        return Number.isSafeInteger(message.received) && message.received >= 0
          ? { kind: message.kind, id: message.id, received: message.received } : null;
      case 'fileSaved':
        return typeof message.name === 'string' ? { kind: message.kind, id: message.id, name: message.name } : null;
      default:
        return null;
    }
  }

  const TEXTS = {
    de: {
      files: 'Dateien', send: 'Datei senden', drop: 'Datei hier ablegen, um sie zu senden', cancel: 'Abbrechen',
      waiting: 'wartet auf die Person…', sending: 'wird gesendet…', checking: 'wird geprüft…',
      saved: 'gespeichert als „{name}“', cancelled: 'abgebrochen', cancelledByPerson: 'von der Person abgebrochen',
      notConnected: 'keine Verbindung zum Gerät', queued: 'wartet',
      person: 'von der Person abgelehnt', noAnswer: 'keine Antwort – abgelehnt',
      tooLarge: 'zu groß für das Gerät (höchstens {limit})', noSpace: 'zu wenig Speicherplatz auf dem Gerät',
      notAllowed: 'die Person erlaubt gerade keine Dateien', busy: 'das Gerät empfängt gerade eine andere Datei',
      hash: 'beschädigt angekommen – gelöscht', size: 'fehlerhaft übertragen', order: 'fehlerhaft übertragen',
      diskFull: 'Speicher auf dem Gerät voll – abgebrochen', writeError: 'konnte auf dem Gerät nicht gespeichert werden',
      unknown: 'fehlgeschlagen',
      request: 'Datei anfordern', reason: 'Grund (optional)', requested: 'Die Person wurde um eine Datei gebeten.',
      incoming: 'von der Person: wird empfangen…', download: 'Herunterladen', damaged: 'beschädigt angekommen – verworfen',
      incomingCancelled: 'von der Person abgebrochen',
    },
    en: {
      files: 'Files', send: 'Send file', drop: 'Drop a file here to send it', cancel: 'Cancel',
      waiting: 'waiting for the person…', sending: 'sending…', checking: 'checking…',
      saved: 'saved as “{name}”', cancelled: 'cancelled', cancelledByPerson: 'cancelled by the person',
      notConnected: 'not connected to the device', queued: 'queued',
      person: 'refused by the person', noAnswer: 'no answer – refused',
      tooLarge: 'too large for the device ({limit} at most)', noSpace: 'not enough space on the device',
      notAllowed: 'the person does not allow files right now', busy: 'the device is receiving another file',
      hash: 'arrived damaged – deleted', size: 'transfer faulty', order: 'transfer faulty',
      diskFull: 'the device’s disk is full – cancelled', writeError: 'could not be saved on the device',
      unknown: 'failed',
      request: 'Ask for a file', reason: 'Reason (optional)', requested: 'The person was asked for a file.',
      incoming: 'from the person: receiving…', download: 'Download', damaged: 'arrived damaged – discarded',
      incomingCancelled: 'cancelled by the person',
    },
  };

  function formatSize(bytes) {
    if (bytes < 1024) return `${bytes} B`;
    if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
    if (bytes < 1024 * 1024 * 1024) return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;
    return `${(bytes / (1024 * 1024 * 1024)).toFixed(2)} GiB`;
  }

  // The files panel of the page (`root`, holding the list) and the picture (`dropTarget`).
  function attach({ root: panel, dropTarget }) {
    const find = (name) => panel.querySelector(`[data-files="${name}"]`);
    const list = find('list');
    const picker = find('picker');
    let language = 'de';
    let channel = null;
    let nextId = 1;
    let queue = [];        // files waiting their turn
    let current = null;    // the transfer on its way
    const done = [];       // finished transfers of the session, for the list and the tests
    const words = () => TEXTS[language] || TEXTS.de;
    const say = (key, args = {}) => (words()[key] || key).replace(/\{(\w+)\}/g, (_, n) => String(args[n] ?? ''));

    // Rows are kept and updated in place: a button under the pointer stays the same element while the
    // progress moves.
    const rows = new Map();
    function rowOf(transfer) {
      let row = rows.get(transfer);
      if (row) return row;
      const doc = list.ownerDocument;
      row = { item: doc.createElement('li'), name: doc.createElement('span'), status: doc.createElement('span'),
              bar: doc.createElement('progress'), cancel: doc.createElement('button') };
      row.name.className = 'file-name';
      row.status.className = 'file-status';
      row.bar.setAttribute('aria-label', transfer.file.name);
      row.cancel.type = 'button';
      row.cancel.addEventListener('click', () => { if (transfer === current) cancelCurrent(); });
      row.item.append(row.name, ' ', row.status, ' ', row.bar, ' ', row.cancel);
      rows.set(transfer, row);
      return row;
    }

    function render() {
      const shown = [...done, ...(current ? [current] : []), ...queue];
      for (const [transfer, row] of rows) {
        if (!shown.includes(transfer)) { row.item.remove(); rows.delete(transfer); }
      }
      for (const transfer of shown) {
        const row = rowOf(transfer);
        const running = transfer.state === 'sending' || transfer.state === 'waiting';
        row.item.dataset.state = transfer.state;
        row.name.textContent = `${transfer.file.name} (${formatSize(transfer.file.size)})`;
        row.status.textContent = say(transfer.statusKey, transfer.statusArgs);
        row.bar.hidden = !running;
        row.bar.max = Math.max(1, transfer.file.size);
        row.bar.value = transfer.acknowledged;
        row.cancel.hidden = !running;
        row.cancel.textContent = words().cancel;
        if (row.item.parentNode !== list || list.lastChild !== row.item) list.append(row.item);
      }
    }

    function setStatus(transfer, state, statusKey, statusArgs = {}) {
      Object.assign(transfer, { state, statusKey, statusArgs });
      render();
    }

    function finish(transfer, state, statusKey, statusArgs = {}) {
      setStatus(transfer, state, statusKey, statusArgs);
      if (current === transfer) current = null;
      done.push(transfer);
      render();
      startNext();
    }

    const sendJson = (message) => {
      if (!channel || channel.readyState !== 'open') return false;
      channel.send(JSON.stringify(message));
      return true;
    };

    function offer(files) {
      for (const file of files) {
        queue.push({ id: nextId++, file, state: 'queued', statusKey: 'queued', statusArgs: {}, sent: 0, acknowledged: 0 });
      }
      render();
      startNext();
    }

    function startNext() {
      if (current || queue.length === 0) return;
      current = queue.shift();
      if (!sendJson({ kind: 'fileOffer', id: current.id, name: current.file.name, size: current.file.size })) {
        finish(current, 'failed', 'notConnected');
        return;
      }
      // The first piece is read while the person decides, so that the bytes start the moment they accept.
      current.firstPiece = current.file.slice(0, READ_BYTES).arrayBuffer();
      current.firstPiece.catch(() => {});
      setStatus(current, 'waiting', 'waiting');
    }

    function cancelCurrent() {
      if (!current) return;
      sendJson({ kind: 'fileCancel', id: current.id });
      current.cancelled = true;
      finish(current, 'cancelled', 'cancelled');
    }

    // Resolves once the channel's buffer is low again.
    function bufferDrained(pacer) {
      return new Promise((resolve) => {
        const limit = pacer.bufferLimit();
        if (!channel || channel.bufferedAmount <= limit) { resolve(); return; }
        const watched = channel;
        watched.bufferedAmountLowThreshold = limit === BUFFERED_HIGH ? BUFFERED_LOW : Math.floor(limit / 2);
        const drained = () => { watched.removeEventListener('bufferedamountlow', drained); resolve(); };
        watched.addEventListener('bufferedamountlow', drained);
      });
    }

    // Resolves when the agent has caught up enough (or the transfer ended).
    function acknowledgedEnough(transfer) {
      return new Promise((resolve) => {
        const check = () => {
          if (transfer !== current || transfer.sent - transfer.acknowledged <= transfer.pacer.inFlightLimit()) {
            resolve();
            return;
          }
          transfer.onProgress = check;
        };
        check();
      });
    }

    async function stream(transfer) {
      setStatus(transfer, 'sending', 'sending');
      const hash = new Sha256();
      const { file } = transfer;
      for (let read = 0; read < file.size;) {
        const piece = new Uint8Array(await (read === 0 && transfer.firstPiece ? transfer.firstPiece
                                                                              : file.slice(read, read + READ_BYTES).arrayBuffer()));
        for (let at = 0; at < piece.length;) {
          if (transfer !== current || !channel || channel.readyState !== 'open') return;
          await acknowledgedEnough(transfer);
          await bufferDrained(transfer.pacer);
          if (transfer !== current || !channel || channel.readyState !== 'open') return;
          const data = piece.subarray(at, at + transfer.pacer.chunkBytes());
          hash.update(data);
          channel.send(encodeChunk(transfer.id, read + at, data));
          at += data.length;
          transfer.sent += data.length;
          transfer.pacer.sent(transfer.sent, performance.now());
        }
        read += piece.length;
        if (piece.length === 0) break;
      }
      if (transfer !== current) return;
      sendJson({ kind: 'fileEnd', id: transfer.id, sha256: hash.hex() });
      setStatus(transfer, 'checking', 'checking');
    }

    // ---- files from the person ----------------------------------------------------------------------
    let incoming = null;        // the person's file on its way here
    const received = [];        // the person's files of the session
    const incomingList = find('incoming');

    function renderIncoming(transfer) {
      if (!transfer.row) {
        transfer.row = list.ownerDocument.createElement('li');
        transfer.row.append(list.ownerDocument.createElement('span'), ' ', list.ownerDocument.createElement('span'));
        incomingList.append(transfer.row);
      }
      const [name, , status] = transfer.row.childNodes;
      name.textContent = `${transfer.name} (${formatSize(transfer.size)})`;
      transfer.row.dataset.state = transfer.state;
      if (transfer.state === 'saved') {
        const link = list.ownerDocument.createElement('a');
        link.href = transfer.url;
        link.download = transfer.name;
        link.textContent = words().download;
        status.replaceChildren(link);
      } else {
        status.textContent = say(transfer.statusKey);
      }
    }

    function takeOffer(message) {
      if (!Number.isSafeInteger(message.id) || message.id < FIRST_PERSON_ID || typeof message.name !== 'string' ||
          !Number.isSafeInteger(message.size) || message.size < 0) return;
      if (incoming) { sendJson({ kind: 'fileRefused', id: message.id, reason: 'busy' }); return; }
      incoming = { id: message.id, name: message.name.slice(0, 255), size: message.size, received: 0, acknowledged: 0,
                   hash: new Sha256(), pieces: [], blob: new Blob([]), pending: 0, state: 'receiving', statusKey: 'incoming' };
      renderIncoming(incoming);
      sendJson({ kind: 'fileAccepted', id: incoming.id });
    }

    function dropIncoming(state, statusKey, tell) {
      if (!incoming) return;
      if (tell) sendJson(tell);
      Object.assign(incoming, { state, statusKey, pieces: [], blob: null });
      renderIncoming(incoming);
      received.push(incoming);
      incoming = null;
    }

    function takeChunk(buffer) {
      const chunk = decodeChunk(buffer);
      if (!chunk || !incoming || chunk.id !== incoming.id) return;
      if (chunk.offset !== incoming.received || chunk.data.length > incoming.size - incoming.received) {
        dropIncoming('failed', 'size', { kind: 'fileFailed', id: incoming.id, reason: 'order' });
        return;
      }
      const copy = chunk.data.slice();
      incoming.hash.update(copy);
      incoming.pieces.push(copy);
      incoming.pending += copy.length;
      incoming.received += copy.length;
      if (incoming.pending >= BLOB_STEP) {
        incoming.blob = new Blob([incoming.blob, ...incoming.pieces]);
        incoming.pieces = [];
        incoming.pending = 0;
      }
      if (incoming.received - incoming.acknowledged >= PROGRESS_STEP || incoming.received === incoming.size) {
        incoming.acknowledged = incoming.received;
        sendJson({ kind: 'fileProgress', id: incoming.id, received: incoming.received });
      }
    }

    function takeEnd(message) {
      if (!incoming || message.id !== incoming.id) return;
      if (incoming.received !== incoming.size || typeof message.sha256 !== 'string' ||
          message.sha256.toLowerCase() !== incoming.hash.hex()) {
        dropIncoming('failed', 'damaged', { kind: 'fileFailed', id: incoming.id, reason: 'hash' });
        return;
      }
      const transfer = incoming;
      transfer.url = URL.createObjectURL(new Blob([transfer.blob, ...transfer.pieces]));
      transfer.pieces = [];
      transfer.blob = null;
      transfer.state = 'saved';
      renderIncoming(transfer);
      received.push(transfer);
      incoming = null;
      sendJson({ kind: 'fileSaved', id: transfer.id, name: transfer.name });
    }

    function requestFile() {
      const reason = Array.from(find('reason').value).slice(0, MAX_REASON).join('');
      if (!sendJson({ kind: 'fileRequest', reason })) return;
      find('request-status').textContent = words().requested;
    }

    // A message of the agent on the files channel.
    function receive(data) {
      if (data instanceof ArrayBuffer) { takeChunk(data); return; }
      if (typeof data !== 'string' || data.length > 8192) return;
      let message;
      try { message = JSON.parse(data); } catch { return; }
      if (!message || typeof message !== 'object') return;
      if (message.kind === 'fileOffer') { takeOffer(message); return; }
      if (message.kind === 'fileEnd') { takeEnd(message); return; }
      if (message.kind === 'fileCancel' && incoming && message.id === incoming.id) {
        dropIncoming('cancelled', 'incomingCancelled', null);
        return;
      }
      const reply = decodeFileReply(message);
      if (!reply || !current || reply.id !== current.id) return;
      const transfer = current;
      switch (reply.kind) {
        case 'fileAccepted':
          if (transfer.state !== 'waiting') break;
          transfer.pacer = new FilePacer(reply.progressMs);
          stream(transfer).catch(() => finish(transfer, 'failed', 'unknown'));
          break;
        case 'fileProgress':
          transfer.acknowledged = Math.min(reply.received, transfer.file.size);
          if (transfer.pacer) transfer.pacer.confirmed(transfer.acknowledged, performance.now());
          if (transfer.onProgress) { const next = transfer.onProgress; transfer.onProgress = null; next(); }
          render();
          break;
        case 'fileSaved':
          transfer.savedAs = reply.name;
          finish(transfer, 'saved', 'saved', { name: reply.name });
          break;
        case 'fileRefused': case 'fileFailed':
          finish(transfer, 'failed', reply.reason, { limit: reply.limit ? formatSize(reply.limit) : '?' });
          break;
        case 'fileCancel':
          finish(transfer, 'cancelled', 'cancelledByPerson');
          break;
        default:
          break;
      }
    }

    function useChannel(filesChannel) {
      channel = filesChannel;
      channel.binaryType = 'arraybuffer';
      channel.bufferedAmountLowThreshold = BUFFERED_LOW;
      channel.onmessage = (event) => receive(event.data);
      channel.onclose = () => {
        if (current) finish(current, 'failed', 'notConnected');
        dropIncoming('failed', 'notConnected', null);
      };
    }

    function setLanguage(value) {
      language = TEXTS[value] ? value : 'de';
      for (const element of panel.querySelectorAll('[data-files-i18n]')) {
        element.textContent = words()[element.dataset.filesI18n];
      }
      if (dropTarget) dropTarget.setAttribute('aria-description', words().drop);
      find('reason').placeholder = words().reason;
      find('reason').setAttribute('aria-label', words().reason);
      render();
      for (const transfer of received) renderIncoming(transfer);
    }

    // A new session: nothing queued, nothing listed.
    function reset() {
      if (current) current.cancelled = true;
      current = null;
      queue = [];
      done.length = 0;
      incoming = null;
      for (const transfer of received) if (transfer.url) URL.revokeObjectURL(transfer.url);
      received.length = 0;
      incomingList.replaceChildren();
      find('request-status').textContent = '';
      channel = null;
      render();
    }

    find('send').addEventListener('click', () => picker.click());
    find('request').addEventListener('click', requestFile);
    picker.addEventListener('change', () => {
      offer(Array.from(picker.files || []));
      picker.value = '';
    });
    if (dropTarget) {
      dropTarget.addEventListener('dragover', (event) => {
        if (event.dataTransfer && Array.from(event.dataTransfer.types || []).includes('Files')) event.preventDefault();
      });
      dropTarget.addEventListener('drop', (event) => {
        if (!event.dataTransfer || event.dataTransfer.files.length === 0) return;
        event.preventDefault();
        offer(Array.from(event.dataTransfer.files));
      });
    }
    reset();
    return {
      offer, useChannel, setLanguage, reset, cancel: cancelCurrent,
      get received() {
        return [...received, ...(incoming ? [incoming] : [])].map((t) => ({
          id: t.id, name: t.name, size: t.size, state: t.state, received: t.received, url: t.url || null,
        }));
      },
      get record() {
        return [...done, ...(current ? [current] : []), ...queue].map((t) => ({
          id: t.id, name: t.file.name, size: t.file.size, state: t.state, status: t.statusKey,
          sent: t.sent, acknowledged: t.acknowledged, savedAs: t.savedAs || null,
        }));
      },
    };
  }

  const api = { CHUNK_BYTES, Sha256, FilePacer, encodeChunk, decodeChunk, decodeFileReply, attach };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.KorventaFiles = api;
})(typeof window === 'object' ? window : globalThis);
