// The chat with the person at the device ({"kind":"chat","text"} both ways; the agent answers a text over
// its limit with {"kind":"chatRefused"}): plain text of at most 4 KiB of UTF-8 per message, shown with
// textContent only, so nothing in a message is ever markup or a link. Enter sends, Shift+Enter starts a new
// line. Messages that arrive while the panel is closed mark it unread. The history is the session's only:
// kept in the page, never stored or logged. Loaded by the console page (KorventaChat.attach); the message
// rules are also a CommonJS module for the tests.
(function (root) {
  'use strict';

  const MAX_TEXT_BYTES = 4096;
  const KEPT_MESSAGES = 200;

  const utf8Length = (text) => new TextEncoder().encode(text).length;

  // Why `text` cannot go as one message ('empty', 'tooLarge'), or null when it can.
  function checkText(text) {
    if (typeof text !== 'string' || text.trim() === '') return 'empty';
    return utf8Length(text) > MAX_TEXT_BYTES ? 'tooLarge' : null;
  }

  // The text of a "chat" message of the agent, or null when it is none or not one to show.
  function decodeChat(message) {
    if (!message || message.kind !== 'chat' || typeof message.text !== 'string') return null;
    return checkText(message.text) === null ? message.text : null;
  }

  const TEXTS = {
    de: {
      chat: 'Chat', fresh: 'neu', write: 'Nachricht an die Person', send: 'Senden', you: 'Du', person: 'Person',
      history: 'Chatverlauf', tooLarge: 'Die Nachricht ist zu lang (höchstens 4 KiB).',
      refused: 'Die Person hat die Nachricht nicht bekommen: sie ist zu lang.', notConnected: 'Keine Verbindung zum Gerät.',
    },
    en: {
      chat: 'Chat', fresh: 'new', write: 'Message to the person', send: 'Send', you: 'You', person: 'Person',
      history: 'Chat history', tooLarge: 'The message is too long (4 KiB at most).',
      refused: 'The person did not get the message: it is too long.', notConnected: 'Not connected to the device.',
    },
  };

  // The chat panel of the page (a <details> element). `send(message)` puts one message on the data
  // channel (false when it is not open).
  function attach({ root: panel, send }) {
    const find = (name) => panel.querySelector(`[data-chat="${name}"]`);
    const list = find('messages');
    const input = find('input');
    const status = find('status');
    const news = find('news');
    let language = 'de';
    let messages = [];
    let lastStatus = null;

    const words = () => TEXTS[language] || TEXTS.de;
    const say = (key) => {
      lastStatus = key;
      status.textContent = key ? words()[key] : '';
    };

    function render() {
      list.replaceChildren();
      for (const message of messages) {
        const item = list.ownerDocument.createElement('p');
        item.className = `chat-message ${message.mine ? 'mine' : 'theirs'}`;
        const who = list.ownerDocument.createElement('strong');
        who.textContent = `${message.mine ? words().you : words().person}: `;
        const text = list.ownerDocument.createElement('span');
        text.textContent = message.text;
        item.append(who, text);
        list.append(item);
      }
      list.scrollTop = list.scrollHeight;
    }

    function add(mine, text) {
      messages = [...messages, { mine, text }].slice(-KEPT_MESSAGES);
      render();
    }

    function submit() {
      const value = input.value;
      const problem = checkText(value);
      if (problem === 'empty') return;
      if (problem) { say(problem); return; }
      if (!send({ kind: 'chat', text: value })) { say('notConnected'); return; }
      input.value = '';
      say(null);
      add(true, value);
    }

    // A message of the agent; true when it was the chat's.
    function receive(message) {
      if (message.kind === 'chatRefused') { say('refused'); return true; }
      if (message.kind !== 'chat') return false;
      const text = decodeChat(message);
      if (text === null) return true;
      add(false, text);
      if (!panel.open) news.hidden = false;
      return true;
    }

    function setLanguage(value) {
      language = TEXTS[value] ? value : 'de';
      for (const element of panel.querySelectorAll('[data-chat-i18n]')) {
        element.textContent = words()[element.dataset.chatI18n];
      }
      input.placeholder = words().write;
      input.setAttribute('aria-label', words().write);
      list.setAttribute('aria-label', words().history);
      say(lastStatus);
      render();
    }

    // A new session starts with an empty chat.
    function reset() {
      messages = [];
      news.hidden = true;
      say(null);
      render();
    }

    input.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' || event.shiftKey || event.isComposing) return;
      event.preventDefault();
      submit();
    });
    find('send').addEventListener('click', submit);
    panel.addEventListener('toggle', () => { if (panel.open) news.hidden = true; });
    reset();
    return {
      receive, setLanguage, reset,
      get record() { return messages.map((m) => ({ ...m })); },
    };
  }

  const api = { MAX_TEXT_BYTES, checkText, decodeChat, attach };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.KorventaChat = api;
})(typeof window === 'object' ? window : globalThis);
