// The console's chat, switches and files panels in headless Chromium or Firefox ESR, against the real
// signalling server, with a second page of the same browser playing the agent (it answers with a canvas
// stream and speaks the agent's side of the input and files channels, transfer/FileMessage.h):
//   - "allowed" shows in the session bar, in German and English;
//   - chat both ways with "Grüße € 你好" and "<b>x</b>" shown as text;
//   - a file dropped on the picture goes in chunks of at most 64 KiB and its SHA-256 matches;
//   - a file of the person arrives, is checked and offered as a download under its name, as text.
//
//   node console-files-chat-test.mjs <path of korventa-server> [chromium|firefox]
import { createHash, randomBytes } from 'node:crypto';
import { createHarness, fillConnectForm, installAgent } from './console-harness.mjs';

const browserName = process.argv[3] || 'chromium';
const { check, waitFor, startServer, launchBrowser, openPages, acceptRequest, run } =
  createHarness({ name: `console files and chat test in ${browserName}`, usage: '<korventa-server> [chromium|firefox]' });

// The agent's page: a canvas stream, the input channel (messages recorded, `tell` sends) and the files
// channel (a file offered by the console is accepted, put together and hashed; `offerFile` sends one).
const startAgent = (page, port) => installAgent(page, port, async (port) => {
  const agent = { inputs: [], files: null, received: [], fileReplies: [], chunkSizes: [] };
  window.agent = agent;
  const canvas = document.createElement('canvas');
  canvas.width = 320;
  canvas.height = 180;
  const g = canvas.getContext('2d');
  let frame = 0;
  setInterval(() => { frame += 1; g.fillStyle = `hsl(${frame % 360}, 60%, 40%)`; g.fillRect(0, 0, 320, 180); }, 50);
  const track = canvas.captureStream(20).getVideoTracks()[0];
  // The blank page is no secure context (no crypto.subtle): bytes go out as base64, hashes come from node.
  const base64 = (bytes) => { let s = ''; for (const b of bytes) s += String.fromCharCode(b); return btoa(s); };
  let incoming = null;
  agent.tell = (object) => agent.input.send(JSON.stringify(object));
  agent.offerFile = async (name, data, sha256) => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const id = 0x80000001;
    agent.files.send(JSON.stringify({ kind: 'fileOffer', id, name, size: bytes.length }));
    await new Promise((resolve) => { agent.onAccepted = resolve; });
    for (let at = 0; at < bytes.length; at += 65520) {
      const data = bytes.subarray(at, at + 65520);
      const chunk = new Uint8Array(16 + data.length);
      chunk.set([0x4b, 0x56, 0x46, 0x31]);
      const view = new DataView(chunk.buffer);
      view.setUint32(4, id);
      view.setUint32(12, at);
      chunk.set(data, 16);
      agent.files.send(chunk);
    }
    agent.files.send(JSON.stringify({ kind: 'fileEnd', id, sha256 }));
  };
  await window.startTestAgent(agent, port, {
    track,
    onDataChannel: (channel) => {
      channel.onopen = () => { agent.input = channel; };
      channel.onmessage = (m) => agent.inputs.push(JSON.parse(m.data));
    },
    onFilesChannel: (channel) => {
      channel.binaryType = 'arraybuffer';
      channel.onopen = () => { agent.files = channel; };
      channel.onmessage = async (m) => {
        if (m.data instanceof ArrayBuffer) {
          agent.chunkSizes.push(m.data.byteLength);
          incoming.parts.push(new Uint8Array(m.data, 16).slice());
          return;
        }
        const message = JSON.parse(m.data);
        if (message.kind === 'fileOffer') {
          incoming = { ...message, parts: [] };
          channel.send(JSON.stringify({ kind: 'fileAccepted', id: message.id }));
        } else if (message.kind === 'fileEnd') {
          const whole = new Uint8Array(await new Blob(incoming.parts).arrayBuffer());
          agent.received.push({ name: incoming.name, size: whole.length, data: base64(whole), announced: message.sha256 });
          channel.send(JSON.stringify({ kind: 'fileProgress', id: incoming.id, received: whole.length }));
          channel.send(JSON.stringify({ kind: 'fileSaved', id: incoming.id, name: incoming.name }));
        } else {
          agent.fileReplies.push(message);
          if (message.kind === 'fileAccepted' && agent.onAccepted) agent.onAccepted();
        }
      };
    },
  });
});

async function main() {
  const { port, ca } = await startServer();
  const newPage = await launchBrowser(browserName, ca, { viewport: { width: 1280, height: 900 } });
  const { agentPage, consolePage, pageErrors } = await openPages(newPage);
  const registered = await startAgent(agentPage, port);
  await consolePage.goto(`https://127.0.0.1:${port}/?lang=de`);
  await consolePage.evaluate((r) => {
    document.getElementById('device-id').value = r.deviceId;
    document.getElementById('code').value = r.code;
    document.getElementById('name').value = 'Erika';
    document.getElementById('connect').click();
  }, registered);
  await acceptRequest(agentPage);
  await waitFor('both channels open at the agent', () => agentPage.evaluate(() => !!(window.agent.input && window.agent.files)), 20000);

  // What the person allows.
  await agentPage.evaluate(() => window.agent.tell({ kind: 'allowed', control: false, clipboard: true, files: true }));
  const line = await waitFor('the allowed line', () => consolePage.evaluate(() => {
    const p = document.getElementById('allowances');
    return !p.hidden && p.textContent;
  }));
  check(line.includes('Steuerung: nein') && line.includes('Dateien: ja'), 'what the person allows, in German', line);
  await consolePage.evaluate(() => window.korventaConsole.setLanguage('en'));
  const english = await consolePage.evaluate(() => document.getElementById('allowances').textContent);
  check(english.includes('control: no'), 'and in English', english);
  await consolePage.evaluate(() => window.korventaConsole.setLanguage('de'));

  // Chat both ways.
  await consolePage.evaluate(() => { document.querySelector('#chat').open = true; });
  for (const text of ['Grüße € 你好', '<b>x</b>']) {
    await consolePage.evaluate((t) => { document.querySelector('[data-chat="input"]').value = t; }, text);
    await consolePage.focus('[data-chat="input"]');
    await consolePage.keyboard.press('Enter');
  }
  const sent = await waitFor('the chat at the agent', () => agentPage.evaluate(() => {
    const chats = window.agent.inputs.filter((m) => m.kind === 'chat').map((m) => m.text);
    return chats.length === 2 ? chats : null;
  }));
  check(sent[0] === 'Grüße € 你好' && sent[1] === '<b>x</b>', 'Enter sends the supporter\'s messages', JSON.stringify(sent));
  await agentPage.evaluate(() => window.agent.tell({ kind: 'chat', text: '<img src=x onerror=alert(1)> Grüße € 你好' }));
  const shown = await waitFor('the person\'s message', () => consolePage.evaluate(() => {
    const items = Array.from(document.querySelectorAll('.chat-message'));
    return items.length === 3 ? { text: items[2].textContent, markup: document.querySelectorAll('.chat-message span *').length } : null;
  }));
  check(shown.text === 'Person: <img src=x onerror=alert(1)> Grüße € 你好' && shown.markup === 0, 'shown as plain text', JSON.stringify(shown));

  // A file dropped on the picture.
  const result = await consolePage.evaluate(async () => {
    const bytes = new Uint8Array(300000);
    for (let at = 0; at < bytes.length; at += 65536) crypto.getRandomValues(bytes.subarray(at, at + 65536));
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], '../bericht.txt'));
    document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    return Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)), (b) => b.toString(16).padStart(2, '0')).join('');
  });
  const got = await waitFor('the file at the agent', () => agentPage.evaluate(() => window.agent.received[0]));
  const arrived = createHash('sha256').update(Buffer.from(got.data, 'base64')).digest('hex');
  check(got.size === 300000 && arrived === result && got.announced === result, 'the file arrives whole and its announced hash matches',
    JSON.stringify({ ...got, data: undefined }));
  check(got.name === '../bericht.txt', 'the console offers the name as it is (the agent makes it safe)', got.name);
  const sizes = await agentPage.evaluate(() => window.agent.chunkSizes);
  check(Math.max(...sizes) <= 65536, `chunks of at most 64 KiB (largest ${Math.max(...sizes)})`);
  await waitFor('saved in the console', () => consolePage.evaluate(() => window.korventaConsole.files[0]?.state === 'saved'));

  // A file of the person.
  const log = randomBytes(200000);
  await agentPage.evaluate(({ data, sha256 }) => window.agent.offerFile('<b>protokoll</b>.log', data, sha256),
    { data: log.toString('base64'), sha256: createHash('sha256').update(log).digest('hex') });
  const received = await waitFor('the person\'s file in the console', () => consolePage.evaluate(() => {
    const f = window.korventaConsole.filesReceived.find((t) => t.state === 'saved');
    if (!f) return null;
    const link = document.querySelector('[data-files="incoming"] a');
    return { ...f, download: link && link.getAttribute('download'),
             row: document.querySelector('[data-files="incoming"] li').textContent,
             markup: document.querySelectorAll('[data-files="incoming"] .file-name *, [data-files="incoming"] span b').length };
  }));
  check(received.size === 200000 && received.download === '<b>protokoll</b>.log' && received.markup === 0,
    'the person\'s file is offered as a download, its name as text', JSON.stringify(received));
  const replies = await agentPage.evaluate(() => window.agent.fileReplies.map((m) => m.kind));
  check(replies.includes('fileAccepted') && replies.includes('fileSaved'), 'the console accepted and confirmed it', JSON.stringify(replies));
  check(pageErrors.length === 0, 'no script errors in the console page', pageErrors.join('; '));
}

await run(main);
