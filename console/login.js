// The supporter's login, when the server keeps accounts: the login page (login name, password and the
// code of the authenticator app), who is logged in with a logout button, and the watch on the login's
// end. The server keeps the login in an HttpOnly cookie this page never sees; it says through
// /korventa-support/session whether there is one and how long it lasts unused. The page counts as used
// while the supporter clicks or types in it; when the login ends, the login page comes back.
// In open mode (a local trial, no accounts) nothing is shown and the supporter types their name.
(function (root) {
  'use strict';

  const SESSION_PATH = '/korventa-support/session';
  const LOGIN_PATH = '/korventa-support/login';
  const LOGOUT_PATH = '/korventa-support/logout';
  const MAX_WATCH_MS = 15000;   // the longest the page waits before asking whether the login still lasts

  const TEXTS = {
    de: {
      heading: 'Anmelden', login: 'Kennung', password: 'Passwort', code: 'Code aus der Authenticator-App',
      submit: 'Anmelden', logout: 'Abmelden', checking: 'Anmeldung wird geprüft …',
      failed: 'Anmeldung fehlgeschlagen: Kennung, Passwort oder Code stimmt nicht.',
      delayed: 'Zu viele Fehlversuche. Bitte in {seconds} s erneut versuchen.',
      expired: 'Die Anmeldung ist abgelaufen. Bitte erneut anmelden.',
      loggedOut: 'Abgemeldet.', unreachable: 'Der Server ist nicht erreichbar.',
      missing: 'Bitte Kennung, Passwort und den sechsstelligen Code eingeben.',
      who: 'Angemeldet: {name} · {organisation}',
    },
    en: {
      heading: 'Log in', login: 'Login', password: 'Password', code: 'Code from the authenticator app',
      submit: 'Log in', logout: 'Log out', checking: 'Checking the login …',
      failed: 'Login failed: login, password or code is wrong.',
      delayed: 'Too many failed attempts. Please try again in {seconds} s.',
      expired: 'The login has expired. Please log in again.',
      loggedOut: 'Logged out.', unreachable: 'The server cannot be reached.',
      missing: 'Please enter login, password and the six-digit code.',
      who: 'Logged in: {name} · {organisation}',
    },
  };

  async function call(method, path, body) {
    const options = { method, credentials: 'same-origin', cache: 'no-store', headers: {} };
    if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    const response = await fetch(path, options);
    let data = {};
    try { data = await response.json(); } catch { /* 204 and errors without a body */ }
    return { status: response.status, data: data && typeof data === 'object' ? data : {} };
  }

  // `form`: the login form; `accountBar`: who is logged in, with the logout button; `onChange(account)`
  // is called with the account ({login, displayName, organisation}) when a login starts, with null when
  // it ends, and with undefined in open mode.
  function attach({ form, accountBar, onChange = () => {} }) {
    const $ = (name) => form.querySelector(`[data-login="${name}"]`);
    const statusLine = $('status');
    const who = accountBar.querySelector('[data-login="who"]');
    const logoutButton = accountBar.querySelector('[data-login="logout"]');
    const state = { mode: '', account: null, language: 'de', statusKey: '', statusArgs: {}, lastTouch: 0, idleSeconds: 0 };
    let watchTimer = 0;

    const text = (key, args = {}) => (TEXTS[state.language] || TEXTS.de)[key]
      .replace(/\{(\w+)\}/g, (_, name) => String(args[name] ?? ''));

    function render() {
      document.body.classList.remove('login-checking');
      const signedOut = state.mode === 'accounts' && !state.account;
      document.body.classList.toggle('signed-out', signedOut);
      form.hidden = !signedOut;
      accountBar.hidden = !state.account;
      for (const element of form.querySelectorAll('[data-login-i18n]')) element.textContent = text(element.dataset.loginI18n);
      logoutButton.textContent = text('logout');
      if (state.account) {
        who.textContent = text('who', { name: state.account.displayName, organisation: state.account.organisation });
      }
      statusLine.textContent = state.statusKey ? text(state.statusKey, state.statusArgs) : '';
      statusLine.classList.toggle('error', ['failed', 'delayed', 'expired', 'unreachable', 'missing'].includes(state.statusKey));
    }

    function setStatus(key, args = {}) {
      state.statusKey = key;
      state.statusArgs = args;
      render();
    }

    function watch(remainingSeconds) {
      clearTimeout(watchTimer);
      if (!state.account) return;
      const waitMs = Math.min(MAX_WATCH_MS, Math.max(0, remainingSeconds) * 1000 + 500);
      watchTimer = setTimeout(() => check(false), waitMs);
    }

    function signedIn(account, remainingSeconds) {
      const fresh = !state.account;
      state.account = {
        login: String(account.login || ''), displayName: String(account.displayName || ''),
        organisation: String(account.organisation || ''),
      };
      if (fresh) {
        state.idleSeconds = remainingSeconds;
        state.lastTouch = Date.now();
        onChange({ ...state.account });
      }
      watch(remainingSeconds);
    }

    function signedOut(statusKey) {
      const had = !!state.account;
      state.account = null;
      clearTimeout(watchTimer);
      setStatus(statusKey);
      if (had) onChange(null);
      const first = $('login');
      if (first && !first.value) first.focus();
    }

    // Asks the server about the login; `touch` counts as use.
    async function check(touch) {
      let answer;
      try {
        answer = await call(touch ? 'POST' : 'GET', SESSION_PATH, touch ? {} : undefined);
      } catch {
        watch(MAX_WATCH_MS / 1000);  // the server is away for the moment: ask again later
        return;
      }
      state.mode = answer.data.mode === 'accounts' ? 'accounts' : 'open';
      if (state.mode === 'open') {
        state.account = null;
        render();
        onChange(undefined);
        return;
      }
      if (answer.status === 200 && answer.data.account) {
        signedIn(answer.data.account, Number(answer.data.remainingSeconds) || 0);
        setStatus(state.statusKey === 'expired' ? '' : state.statusKey);
      } else {
        signedOut(state.account ? 'expired' : state.statusKey);
      }
    }

    // A sign of life while the supporter works in the page, at most four times per idle timeout.
    function activity() {
      if (!state.account) return;
      const everyMs = Math.max(1000, Math.min(60000, (state.idleSeconds * 1000) / 4));
      if (Date.now() - state.lastTouch < everyMs) return;
      state.lastTouch = Date.now();
      check(true);
    }
    for (const type of ['pointerdown', 'keydown', 'wheel']) document.addEventListener(type, activity, { capture: true, passive: true });

    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const login = $('login').value.trim().toLowerCase();
      const password = $('password').value;
      const code = $('code').value.replace(/\s/g, '');
      if (!login || !password || !/^\d{6}$/.test(code)) {
        setStatus('missing');
        return;
      }
      const button = form.querySelector('button[type="submit"]');
      button.disabled = true;
      try {
        const answer = await call('POST', LOGIN_PATH, { login, password, code });
        $('code').value = '';
        if (answer.status === 200 && answer.data.account) {
          $('password').value = '';
          state.mode = 'accounts';
          setStatus('');
          signedIn(answer.data.account, Number(answer.data.remainingSeconds) || 0);
          render();
        } else if (answer.status === 429) {
          setStatus('delayed', { seconds: Number(answer.data.retryAfterSeconds) || 1 });
        } else {
          setStatus('failed');
        }
      } catch {
        setStatus('unreachable');
      } finally {
        button.disabled = false;
      }
    });

    logoutButton.addEventListener('click', async () => {
      try { await call('POST', LOGOUT_PATH, {}); } catch { /* the cookie ends with the server's login anyway */ }
      signedOut('loggedOut');
    });

    check(false);
    return {
      setLanguage(language) {
        state.language = TEXTS[language] ? language : 'de';
        render();
      },
      // The name the person is shown: the account's when logged in, else null (open mode: typed).
      get supporterName() { return state.account ? state.account.displayName : null; },
      get state() { return { mode: state.mode, account: state.account ? { ...state.account } : null, status: statusLine.textContent }; },
    };
  }

  const api = { attach, TEXTS };
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.KorventaLogin = api;
})(typeof window !== 'undefined' ? window : globalThis);
