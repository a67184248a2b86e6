// Notices from the agent on the data channel ({"kind":"notice", "code", "de", "en", …}): what the person's
// device did not carry out — characters of the supporter's text it could not type ("untypable"), or that
// the supporter can only watch ("watchOnly"), or that the person's screen is locked ("screenLocked", with
// "locked": true, and false once it is unlocked). They are shown above the picture in the console's
// language, as plain text. A watch-only notice stays for the session and a lock notice while the screen is
// locked; of the others the latest few are kept, each until dismissed. Messages of other kinds, and notices without a text, are left alone.
// Loaded by the console page; also a CommonJS module for the tests.
(function (root) {
  'use strict';

  const MAX_TEXT = 500;       // characters of a notice's text shown
  const MAX_CODE = 64;
  const KEPT_NOTICES = 3;     // passing notices shown at once, newest first

  function clip(value, length) {
    if (typeof value !== 'string') return '';
    const characters = Array.from(value);
    return characters.length > length ? `${characters.slice(0, length).join('')}…` : value;
  }

  // The notice in a data channel message (its text or its parsed object), or null when it is none.
  function decodeNotice(message) {
    let object = message;
    if (typeof message === 'string') {
      try { object = JSON.parse(message); } catch { return null; }
    }
    if (!object || typeof object !== 'object' || Array.isArray(object) || object.kind !== 'notice') return null;
    if (typeof object.code !== 'string' || object.code === '' || object.code.length > MAX_CODE) return null;
    const texts = { de: clip(object.de, MAX_TEXT), en: clip(object.en, MAX_TEXT) };
    if (!texts.de && !texts.en) return null;
    const notice = { code: object.code, texts };
    if (object.code === 'untypable') {
      notice.count = Number.isInteger(object.count) && object.count > 0 ? object.count : 0;
      notice.characters = clip(object.characters, MAX_TEXT);
    }
    if (object.code === 'watchOnly') notice.reason = object.reason === 'desktop' ? 'desktop' : 'person';
    if (object.code === 'screenLocked') notice.locked = object.locked === true;
    return notice;
  }

  // The text of a notice in `language`, else in the other one.
  function noticeText(notice, language) {
    return notice.texts[language] || notice.texts.de || notice.texts.en;
  }

  // The notices of one session in `container` (an element with role "status" or "alert").
  class NoticeBoard {
    constructor(container, language, labels = { dismiss: 'Schließen' }) {
      this.container = container;
      this.language = language;
      this.labels = labels;
      this.watchOnly = null;
      this.screenLock = null;
      this.passing = [];
    }

    // Shows the notice in `message`; true when it was one.
    receive(message) {
      const notice = decodeNotice(message);
      if (!notice) return false;
      if (notice.code === 'watchOnly') this.watchOnly = notice;
      else if (notice.code === 'screenLocked' && notice.locked) this.screenLock = notice;
      else {
        if (notice.code === 'screenLocked') this.screenLock = null;
        this.passing = [notice, ...this.passing].slice(0, KEPT_NOTICES);
      }
      this.render();
      return true;
    }

    setLanguage(language, labels) {
      this.language = language;
      if (labels) this.labels = labels;
      this.render();
    }

    // The watch-only notice of `reason` goes (the person gave control back).
    dropWatchOnly(reason) {
      if (!this.watchOnly || this.watchOnly.reason !== reason) return;
      this.watchOnly = null;
      this.render();
    }

    clear() {
      this.watchOnly = null;
      this.screenLock = null;
      this.passing = [];
      this.render();
    }

    // What is shown, for tests and diagnostics.
    texts() {
      return [this.watchOnly, this.screenLock, ...this.passing].filter(Boolean).map((n) => noticeText(n, this.language));
    }

    render() {
      const doc = this.container.ownerDocument;
      this.container.replaceChildren();
      const add = (notice, dismiss) => {
        const item = doc.createElement('p');
        const sticky = notice.code === 'watchOnly' || notice === this.screenLock;
        item.className = `notice notice-${sticky ? 'watch-only' : 'passing'}`;
        item.dataset.code = notice.code;
        const words = doc.createElement('span');
        words.textContent = noticeText(notice, this.language);
        item.append(words);
        if (dismiss) {
          const button = doc.createElement('button');
          button.type = 'button';
          button.textContent = '×';
          button.setAttribute('aria-label', this.labels.dismiss);
          button.addEventListener('click', dismiss);
          item.append(button);
        }
        this.container.append(item);
      };
      if (this.watchOnly) add(this.watchOnly, null);
      if (this.screenLock) add(this.screenLock, null);
      for (const notice of this.passing) {
        add(notice, () => {
          this.passing = this.passing.filter((n) => n !== notice);
          this.render();
        });
      }
      this.container.hidden = !this.watchOnly && !this.screenLock && this.passing.length === 0;
    }
  }

  const api = { decodeNotice, noticeText, NoticeBoard };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.KorventaNotices = api;
})(typeof window === 'object' ? window : globalThis);
