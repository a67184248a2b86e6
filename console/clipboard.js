// The clipboard in the supporter console: send a text to the person's clipboard ("clipboard" messages,
// in pieces), type it out at the device instead ("paste as typing": the input message "text"), and see
// and copy the text the person copied. Texts are at most 1 MiB of UTF-8 either way; the agent answers a
// text over that with "clipboardRefused". Pieces carry at most 8192 UTF-16 code units and are sent in
// order under one transfer number; a received transfer is put back together within the same bounds.
// Loaded by the console page (KorventaClipboard.attach); the message logic is also a CommonJS module for
// the tests.
(function (root) {
  'use strict';

  const MAX_TEXT_BYTES = 1024 * 1024;
  const MAX_PIECE_UNITS = 8192;
  const MAX_PARTS = Math.floor(MAX_TEXT_BYTES / (MAX_PIECE_UNITS - 1)) + 1;
  const MAX_TYPED_CHARACTERS = 10000;  // typing is slow at the device: longer texts go by clipboard

  function utf8Bytes(text) {
    let bytes = 0;
    for (let i = 0; i < text.length; i += 1) {
      const unit = text.charCodeAt(i);
      if (unit < 0x80) bytes += 1;
      else if (unit < 0x800) bytes += 2;
      else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length &&
               text.charCodeAt(i + 1) >= 0xdc00 && text.charCodeAt(i + 1) <= 0xdfff) { bytes += 4; i += 1; }
      else bytes += 3;
    }
    return bytes;
  }

  // The messages that carry `text`; a text that fits one piece goes without transfer keys.
  function clipboardMessages(text, transfer) {
    const pieces = [];
    for (let start = 0; start < text.length || pieces.length === 0;) {
      let length = Math.min(MAX_PIECE_UNITS, text.length - start);
      const last = text.charCodeAt(start + length - 1);
      if (length > 1 && start + length < text.length && last >= 0xd800 && last <= 0xdbff) length -= 1;
      pieces.push(text.slice(start, start + length));
      start += length;
    }
    if (pieces.length === 1) return [{ kind: 'clipboard', text: pieces[0] }];
    return pieces.map((piece, part) => ({ kind: 'clipboard', text: piece, transfer, part, parts: pieces.length }));
  }

  const isWhole = (value) => typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;

  // One "clipboard" message as read, or null: the agent's rules (clipboard/ClipboardMessage.h).
  function readPiece(message) {
    if (!message || message.kind !== 'clipboard' || typeof message.text !== 'string' ||
        message.text.length > MAX_PIECE_UNITS) return null;
    const keys = ['transfer', 'part', 'parts'].filter((key) => key in message);
    if (keys.length === 0) return { text: message.text, transfer: 0, part: 0, parts: 1 };
    if (keys.length !== 3 || !isWhole(message.transfer) || !isWhole(message.part) || !isWhole(message.parts) ||
        message.parts < 1 || message.part >= message.parts) return null;
    return { text: message.text, transfer: message.transfer, part: message.part, parts: message.parts };
  }

  // One transfer at a time, in order, at most MAX_TEXT_BYTES and MAX_PARTS; add() answers
  // { outcome: 'incomplete' | 'complete' | 'tooLarge' | 'dropped', text }.
  class Reassembly {
    constructor() { this.reset(); }
    reset() { this.current = null; this.abandoned = null; }
    add(piece) {
      const single = piece.parts === 1;
      if (!single && this.abandoned === piece.transfer) return { outcome: 'incomplete' };
      if (single || !this.current || this.current.transfer !== piece.transfer) {
        this.reset();
        if (piece.part !== 0) { this.abandoned = piece.transfer; return { outcome: 'dropped' }; }
        this.current = { transfer: piece.transfer, parts: piece.parts, next: 0, bytes: 0, pieces: [] };
      }
      const current = this.current;
      if (piece.part !== current.next || piece.parts !== current.parts) {
        this.abandoned = current.transfer;
        this.current = null;
        return { outcome: 'dropped' };
      }
      current.bytes += utf8Bytes(piece.text);
      if (current.parts > MAX_PARTS || current.bytes > MAX_TEXT_BYTES) {
        this.abandoned = current.transfer;
        this.current = null;
        return { outcome: 'tooLarge' };
      }
      current.pieces.push(piece.text);
      current.next += 1;
      if (current.next < current.parts) return { outcome: 'incomplete' };
      this.current = null;
      return { outcome: 'complete', text: current.pieces.join('') };
    }
  }

  const TEXTS = {
    de: {
      clipboard: 'Zwischenablage',
      fresh: 'neu',
      toSend: 'Text für die Person',
      sendClipboard: 'In ihre Zwischenablage',
      typeText: 'Als Tastatureingabe einfügen',
      copied: 'Von der Person kopiert',
      copyHere: 'Hier kopieren',
      sent: 'Der Text liegt in der Zwischenablage der Person.',
      typed: 'Der Text wird eingetippt.',
      tooLarge: 'Der Text ist zu groß für die Zwischenablage (höchstens 1 MiB).',
      refused: 'Die Person hat den Text nicht bekommen: er ist zu groß (höchstens 1 MiB).',
      copiedTooLarge: 'Die Person hat einen Text kopiert, der zu groß ist ({size}; höchstens 1 MiB). Er wurde nicht übertragen.',
      tooLongToType: 'Zu lang zum Eintippen (höchstens {max} Zeichen) – nutze „In ihre Zwischenablage“.',
      notConnected: 'Keine Verbindung zum Gerät.',
      copiedHere: 'In deine Zwischenablage kopiert.',
      received: 'Die Person hat einen Text kopiert.',
    },
    en: {
      clipboard: 'Clipboard',
      fresh: 'new',
      toSend: 'Text for the person',
      sendClipboard: 'To their clipboard',
      typeText: 'Paste as typing',
      copied: 'Copied by the person',
      copyHere: 'Copy here',
      sent: 'The text is on the person’s clipboard.',
      typed: 'The text is being typed.',
      tooLarge: 'The text is too large for the clipboard (1 MiB at most).',
      refused: 'The person did not get the text: it is too large (1 MiB at most).',
      copiedTooLarge: 'The person copied a text that is too large ({size}; 1 MiB at most). It was not transferred.',
      tooLongToType: 'Too long to type ({max} characters at most) – use “To their clipboard”.',
      notConnected: 'Not connected to the device.',
      copiedHere: 'Copied to your clipboard.',
      received: 'The person copied a text.',
    },
  };

  function formatSize(bytes) {
    return bytes >= 1024 * 1024 ? `${(bytes / (1024 * 1024)).toFixed(1)} MiB` : `${Math.ceil(bytes / 1024)} KiB`;
  }

  // The clipboard panel of the page. `send(message)` puts one message on the data channel (false when it
  // is not open); `typeText(text)` sends the text as typing.
  function attach({ root: panel, send, typeText }) {
    const find = (name) => panel.querySelector(`[data-clipboard="${name}"]`);
    const outgoing = find('outgoing');
    const incoming = find('incoming');
    const status = find('status');
    const news = find('news');
    let language = 'de';
    let nextTransfer = 1;
    let lastStatus = null;
    const reassembly = new Reassembly();
    const record = { sentTransfers: 0, received: [], refusals: [] };

    const say = (key, args = {}, isError = false) => {
      lastStatus = { key, args, isError };
      const template = (TEXTS[language] || TEXTS.de)[key] || key;
      status.textContent = template.replace(/\{(\w+)\}/g, (_, name) => String(args[name] ?? ''));
      status.classList.toggle('error', isError);
    };

    function sendToClipboard() {
      const value = outgoing.value;
      if (utf8Bytes(value) > MAX_TEXT_BYTES) { say('tooLarge', {}, true); return; }
      const messages = clipboardMessages(value, nextTransfer);
      nextTransfer += 1;
      for (const message of messages) {
        if (!send(message)) { say('notConnected', {}, true); return; }
      }
      record.sentTransfers += 1;
      say('sent');
    }

    function pasteAsTyping() {
      const value = outgoing.value.replace(/\r\n?/g, '\n');
      if (Array.from(value).length > MAX_TYPED_CHARACTERS) { say('tooLongToType', { max: MAX_TYPED_CHARACTERS }, true); return; }
      if (!value) return;
      if (!typeText(value)) { say('notConnected', {}, true); return; }
      say('typed');
    }

    async function copyHere() {
      try {
        await navigator.clipboard.writeText(incoming.value);
      } catch {
        // Without the asynchronous clipboard (permission refused) the selection is copied the old way.
        incoming.select();
        document.execCommand('copy');
      }
      say('copiedHere');
    }

    // A message of the agent; true when it was the clipboard's.
    function receive(message) {
      if (message.kind === 'clipboardRefused') {
        record.refusals.push(message);
        if (message.reason === 'copiedTooLarge') {
          say('copiedTooLarge', { size: isWhole(message.bytes) ? formatSize(message.bytes) : '?' }, true);
        } else {
          say('refused', {}, true);
        }
        return true;
      }
      if (message.kind !== 'clipboard') return false;
      const piece = readPiece(message);
      if (!piece) return true;
      const result = reassembly.add(piece);
      if (result.outcome === 'complete') {
        incoming.value = result.text;
        record.received.push(result.text);
        news.hidden = panel.open;  // the sign is for a text that came while the panel was closed
        say('received');
      }
      return true;
    }

    function setLanguage(value) {
      language = TEXTS[value] ? value : 'de';
      for (const element of panel.querySelectorAll('[data-clipboard-i18n]')) {
        element.textContent = TEXTS[language][element.dataset.clipboardI18n];
      }
      if (lastStatus) say(lastStatus.key, lastStatus.args, lastStatus.isError);
    }

    // A new session starts with nothing half received and nothing shown from the last one.
    function reset() {
      reassembly.reset();
      incoming.value = '';
      status.textContent = '';
      lastStatus = null;
      news.hidden = true;
    }

    find('send').addEventListener('click', sendToClipboard);
    find('type').addEventListener('click', pasteAsTyping);
    find('copy').addEventListener('click', copyHere);
    panel.addEventListener('toggle', () => { if (panel.open) news.hidden = true; });
    reset();
    return { receive, setLanguage, reset, get record() { return { ...record }; } };
  }

  const api = {
    MAX_TEXT_BYTES, MAX_PIECE_UNITS, MAX_PARTS, MAX_TYPED_CHARACTERS,
    utf8Bytes, clipboardMessages, readPiece, Reassembly, attach,
  };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.KorventaClipboard = api;
})(typeof window === 'object' ? window : globalThis);
