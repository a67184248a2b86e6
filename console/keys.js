// Which key of the agent's table a key combination of the supporter's (Ctrl, Alt or Meta held) names.
// The character that the supporter's own layout gives counts (`KeyboardEvent.key`): Ctrl+Z on a German
// keyboard, whose Z lies where a US keyboard has its Y, is Ctrl+Z, and Ctrl+A on a French AZERTY one is
// Ctrl+A. The key's position (`KeyboardEvent.code`) is used only when the character is none the agent
// has a name for: a letter of another script (Ctrl+С on a Russian layout is Ctrl+C, as desktops do it),
// the digit row of AZERTY (Ctrl+& is Ctrl+1), Option+letter on a Mac (Option+A gives "å").
// Loaded by the console page; also a CommonJS module for the tests.
(function (root) {
  'use strict';

  // The agent's name for `event`'s key pressed with a modifier, or null when it has none.
  function shortcutKeyName(event) {
    const key = typeof event.key === 'string' ? event.key : '';
    if (key === ' ') return 'space';
    if (Array.from(key).length === 1) {
      const lower = key.toLowerCase();
      if (/^[a-z0-9]$/.test(lower)) return lower;
    }
    const code = typeof event.code === 'string' ? event.code : '';
    if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
    if (/^Digit[0-9]$/.test(code)) return code.slice(5);
    if (code === 'Space') return 'space';
    return null;
  }

  const api = { shortcutKeyName };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.KorventaKeys = api;
})(typeof window === 'object' ? window : globalThis);
