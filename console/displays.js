// The supporter console's display picker. The agent announces its displays on the data channel
// ({"kind":"displays","displays":[{id,name,x,y,width,height,primary}],"current":id|"all"}) when the
// channel opens and whenever they change; with two or more the picker shows one button per display and
// one for all of them side by side, and a press asks the agent to stream that one
// ({"kind":"selectDisplay","id":...}). The agent's next announcement marks the display it now shows. An
// agent that announces nothing, or only one display, leaves the picker hidden. An announcement may also
// say whether the agent sends the shown display at its own size ("fullResolution": true or false; agents
// that cannot leave it out).
// Loaded by the console page; also a CommonJS module for the tests.
(function (root) {
  'use strict';

  const MAX_MESSAGE_CHARS = 64 * 1024;  // larger announcements are ignored unread
  const MAX_DISPLAYS = 16;
  const MAX_ID_CHARS = 256;
  const MAX_NAME_CHARS = 256;
  const MAX_SIDE = 65535;               // an X11 or Wayland coordinate fits in 16 bits

  const TEXTS = {
    de: { label: 'Bildschirme', all: 'Alle nebeneinander', primary: 'Hauptbildschirm' },
    en: { label: 'Displays', all: 'All side by side', primary: 'main display' },
  };

  const isCoordinate = (v) => Number.isInteger(v) && Math.abs(v) <= MAX_SIDE;
  const isSide = (v) => Number.isInteger(v) && v > 0 && v <= MAX_SIDE;

  // One display entry of an announcement, or null when it is malformed.
  function decodeDisplay(entry) {
    if (!entry || typeof entry !== 'object' || Array.isArray(entry)) return null;
    const { id, name, x, y, width, height, primary } = entry;
    if (typeof id !== 'string' || id.length === 0 || id.length > MAX_ID_CHARS) return null;
    if (typeof name !== 'string' || name.length > MAX_NAME_CHARS) return null;
    if (!isCoordinate(x) || !isCoordinate(y) || !isSide(width) || !isSide(height)) return null;
    if (typeof primary !== 'boolean') return null;
    return { id, name, x, y, width, height, primary };
  }

  // The announcement in one data-channel text, or null when the text is no announcement or a malformed
  // one (then nothing changes).
  function decodeAnnouncement(text) {
    if (typeof text !== 'string' || text.length > MAX_MESSAGE_CHARS) return null;
    let message;
    try { message = JSON.parse(text); } catch { return null; }
    if (!message || typeof message !== 'object' || Array.isArray(message) || message.kind !== 'displays') return null;
    const list = message.displays;
    if (!Array.isArray(list) || list.length === 0 || list.length > MAX_DISPLAYS) return null;
    const displays = [];
    for (const entry of list) {
      const display = decodeDisplay(entry);
      if (!display || displays.some((d) => d.id === display.id)) return null;
      displays.push(display);
    }
    const current = message.current;
    if (current !== 'all' && !displays.some((d) => d.id === current)) return null;
    const fullResolution = typeof message.fullResolution === 'boolean' ? message.fullResolution : null;
    return { displays, current, fullResolution };
  }

  function buttonText(display, texts) {
    const name = display.name || display.id;
    const size = `${display.width}×${display.height}`;
    return display.primary ? `${name} (${size}, ${texts.primary})` : `${name} (${size})`;
  }

  class DisplayPicker {
    // `container`: the element the buttons go in (hidden while there is nothing to pick); `send`: sends
    // one message object to the agent and returns whether it went out.
    constructor(container, send) {
      this.container = container;
      this.send = send;
      this.language = 'de';
      this.announced = null;
      this.render();
    }

    // One text message of the agent; true when it was an announcement (the picker then shows it).
    handle(text) {
      const announcement = decodeAnnouncement(text);
      if (!announcement) return false;
      this.announced = announcement;
      this.render();
      return true;
    }

    // Asks the agent for display `id` (or "all"); false when it is unknown, already shown or not sent.
    choose(id) {
      if (!this.announced || id === this.announced.current) return false;
      if (id !== 'all' && !this.announced.displays.some((d) => d.id === id)) return false;
      return this.send({ kind: 'selectDisplay', id }) !== false;
    }

    setLanguage(language) {
      this.language = TEXTS[language] ? language : 'de';
      this.render();
    }

    // The session ended: nothing to pick until the next announcement.
    reset() {
      this.announced = null;
      this.render();
    }

    get state() {
      if (!this.announced) return null;
      const { displays, current, fullResolution } = this.announced;
      return { displays: displays.map((d) => ({ ...d })), current, fullResolution };
    }

    render() {
      const box = this.container;
      if (!box) return;
      const texts = TEXTS[this.language];
      box.setAttribute('aria-label', texts.label);
      box.replaceChildren();
      const displays = this.announced ? this.announced.displays : [];
      box.hidden = displays.length < 2;
      if (box.hidden) return;
      const entries = displays.map((d) => ({ id: d.id, text: buttonText(d, texts) }));
      entries.push({ id: 'all', text: texts.all });
      for (const entry of entries) {
        const button = box.ownerDocument.createElement('button');
        button.type = 'button';
        button.dataset.displayId = entry.id;
        button.textContent = entry.text;
        button.setAttribute('aria-pressed', String(entry.id === this.announced.current));
        button.addEventListener('click', () => this.choose(entry.id));
        box.appendChild(button);
      }
    }
  }

  const api = { decodeAnnouncement, DisplayPicker, MAX_MESSAGE_CHARS, MAX_DISPLAYS };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.KorventaDisplays = api;
})(typeof window === 'object' ? window : globalThis);
