// What the person at the device allows right now ({"kind":"allowed","control","clipboard","files"}, sent
// by the agent on every channel that opens and after each change of the person's switches): shown in the
// session bar in the console's language. An agent that never sends it allows what it always did, and the
// line stays hidden. Loaded by the console page (KorventaAllowances.attach); the decoding is also a
// CommonJS module for the tests.
(function (root) {
  'use strict';

  const SWITCHES = ['control', 'clipboard', 'files'];

  // The switches in an "allowed" message, or null when it is none (every switch must be a Boolean).
  function decodeAllowed(message) {
    if (!message || typeof message !== 'object' || message.kind !== 'allowed') return null;
    const allowed = {};
    for (const name of SWITCHES) {
      if (typeof message[name] !== 'boolean') return null;
      allowed[name] = message[name];
    }
    return allowed;
  }

  const TEXTS = {
    de: { label: 'Die Person erlaubt:', control: 'Steuerung', clipboard: 'Zwischenablage', files: 'Dateien',
          yes: 'ja', no: 'nein' },
    en: { label: 'The person allows:', control: 'control', clipboard: 'clipboard', files: 'files',
          yes: 'yes', no: 'no' },
  };

  // `root` is the element that shows the line; `onControlBack()` is called when the person gives control
  // back during the session.
  function attach({ root: line, onControlBack = () => {} }) {
    let language = 'de';
    let current = null;

    function render() {
      line.replaceChildren();
      line.hidden = !current;
      if (!current) return;
      const words = TEXTS[language] || TEXTS.de;
      const label = line.ownerDocument.createElement('span');
      label.textContent = words.label;
      line.append(label);
      for (const name of SWITCHES) {
        const item = line.ownerDocument.createElement('span');
        item.className = `allowance ${current[name] ? 'allowed' : 'refused'}`;
        item.dataset.allowance = name;
        item.textContent = `${words[name]}: ${current[name] ? words.yes : words.no}`;
        line.append(item);
      }
    }

    // A message of the agent; true when it was the switches'.
    function receive(message) {
      if (!message || message.kind !== 'allowed') return false;
      const allowed = decodeAllowed(message);
      if (!allowed) return true;
      const controlBack = current && !current.control && allowed.control;
      current = allowed;
      render();
      if (controlBack) onControlBack();
      return true;
    }

    function setLanguage(value) {
      language = TEXTS[value] ? value : 'de';
      render();
    }

    function reset() {
      current = null;
      render();
    }

    reset();
    return { receive, setLanguage, reset, get state() { return current ? { ...current } : null; } };
  }

  const api = { decodeAllowed, attach };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.KorventaAllowances = api;
})(typeof window === 'object' ? window : globalThis);
