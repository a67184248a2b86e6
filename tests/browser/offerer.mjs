// A supporter's browser for integration tests: headless Chromium (Debian's /usr/bin/chromium) or Firefox
// ESR (/usr/bin/firefox-esr) makes the offer with a receive-only video line and an "input" data channel,
// and is driven by JSON lines.
//
//   node offerer.mjs '<options JSON>'     options: { browser: "chromium"|"firefox", iceServers: [...],
//                                                  iceTransportPolicy: "all"|"relay",
//                                                  codecs: ["video/VP8", ...] (offer only these),
//                                                  firefoxPrefs: {...} (further Firefox preferences) }
//
// stdout, one JSON object a line:
//   {"type":"ready"}                                  the page is up
//   {"type":"signal","payload":{...}}                  offer and local candidates, as signal payloads
//   {"type":"ice","state":"connected"}                 every ICE connection state change
//   {"type":"channel","state":"open"|"closed"}         the data channel
//   {"type":"message","text":"..."}                    a message from the agent on the data channel
//   {"type":"track","streamIds":[...],"mid":"0"}       the remote video arrived
//   {"type":"video",...} {"type":"pair",...} {"type":"closed"} {"type":"sent"}   replies to commands
//   {"type":"error","message":"..."}
// stdin, one JSON object a line:
//   {"type":"signal","payload":{...}}                  the answer and the agent's candidates
//   {"type":"send","messages":[{"text":"...","binary":false}, ...]}
//   {"type":"video"}     frames decoded so far, size, frames per second, stream id
//   {"type":"pair"}      the selected candidate pair (local and remote candidate types)
//   {"type":"pixel","x":0.5,"y":0.5}   colour of the decoded picture at that fraction of its size:
//                        reply {"type":"pixel","width","height","rgb":[r,g,b]} (rgb null before a picture)
//   {"type":"close"}     pc.close()
//   {"type":"exit"}
import { createInterface } from 'node:readline';

const options = JSON.parse(process.argv[2] || '{}');
const browserName = options.browser || 'chromium';
const { openHeadlessPage, out } = await import(`./headless-${browserName}.mjs`);
const { page, finish } = await openHeadlessPage(`korventa-${browserName}-`, 'emitToTest', options.firefoxPrefs);

await page.evaluate(async (options) => {
  const pc = new RTCPeerConnection({
    iceServers: options.iceServers || [],
    iceTransportPolicy: options.iceTransportPolicy || 'all',
  });
  window.pc = pc;
  const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
  if (options.codecs) {
    const wanted = options.codecs.map((c) => c.toLowerCase());
    transceiver.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs
      .filter((c) => wanted.includes(c.mimeType.toLowerCase())));
  }
  const channel = pc.createDataChannel('input');
  window.channel = channel;
  channel.onopen = () => emitToTest({ type: 'channel', state: 'open' });
  channel.onclose = () => emitToTest({ type: 'channel', state: 'closed' });
  channel.onmessage = (event) => emitToTest({ type: 'message', text: typeof event.data === 'string' ? event.data : null });
  pc.oniceconnectionstatechange = () => emitToTest({ type: 'ice', state: pc.iceConnectionState });
  pc.onicecandidate = (event) => {
    if (!event.candidate || !event.candidate.candidate) return;
    emitToTest({ type: 'signal', payload: { candidate: {
      candidate: event.candidate.candidate,
      sdpMLineIndex: event.candidate.sdpMLineIndex,
      sdpMid: event.candidate.sdpMid,
    } } });
  };
  pc.ontrack = (event) => {
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    video.srcObject = event.streams[0] || new MediaStream([event.track]);
    document.body.appendChild(video);
    window.video = video;
    window.streamId = event.streams[0] ? event.streams[0].id : null;
    video.play().catch(() => {});
    emitToTest({ type: 'track', streamIds: event.streams.map((s) => s.id), mid: event.transceiver.mid });
  };
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  emitToTest({ type: 'signal', payload: { sdp: { type: offer.type, sdp: offer.sdp } } });
}, options);
out({ type: 'ready' });

async function handle(command) {
  switch (command.type) {
    case 'signal': {
      await page.evaluate(async (payload) => {
        if (payload.sdp) await pc.setRemoteDescription(payload.sdp);
        else if (payload.candidate) await pc.addIceCandidate(payload.candidate).catch(() => {});
      }, command.payload);
      break;
    }
    case 'send': {
      await page.evaluate((messages) => {
        for (const m of messages) {
          if (m.binary) channel.send(new TextEncoder().encode(m.text));
          else channel.send(m.text);
        }
      }, command.messages);
      out({ type: 'sent' });
      break;
    }
    case 'video': {
      out(await page.evaluate(async () => {
        const stats = await pc.getStats();
        let inbound = null;
        stats.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s; });
        let codec = null;
        if (inbound && inbound.codecId) codec = stats.get(inbound.codecId)?.mimeType || null;
        return {
          type: 'video',
          streamId: window.streamId || null,
          framesDecoded: inbound ? inbound.framesDecoded || 0 : 0,
          frameWidth: inbound ? inbound.frameWidth || 0 : 0,
          frameHeight: inbound ? inbound.frameHeight || 0 : 0,
          framesPerSecond: inbound ? inbound.framesPerSecond || 0 : 0,
          packetsLost: inbound ? inbound.packetsLost || 0 : 0,
          codec,
          videoWidth: window.video ? window.video.videoWidth : 0,
          videoHeight: window.video ? window.video.videoHeight : 0,
        };
      }));
      break;
    }
    case 'pair': {
      out(await page.evaluate(async () => {
        const stats = await pc.getStats();
        let pair = null;
        stats.forEach((s) => {
          if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
        });
        // Firefox has no transport entries: its chosen pair is marked on the pair itself.
        stats.forEach((s) => { if (!pair && s.type === 'candidate-pair' && s.selected) pair = s; });
        if (!pair) return { type: 'pair', local: null, remote: null };
        return { type: 'pair', local: stats.get(pair.localCandidateId)?.candidateType || null,
                 remote: stats.get(pair.remoteCandidateId)?.candidateType || null };
      }));
      break;
    }
    case 'pixel': {
      out(await page.evaluate(({ x, y }) => {
        const video = window.video;
        if (!video || !video.videoWidth) return { type: 'pixel', width: 0, height: 0, rgb: null };
        const canvas = document.createElement('canvas');
        canvas.width = video.videoWidth;
        canvas.height = video.videoHeight;
        const context = canvas.getContext('2d');
        context.drawImage(video, 0, 0);
        const px = Math.min(canvas.width - 1, Math.floor(x * canvas.width));
        const py = Math.min(canvas.height - 1, Math.floor(y * canvas.height));
        const data = context.getImageData(px, py, 1, 1).data;
        return { type: 'pixel', width: canvas.width, height: canvas.height, rgb: [data[0], data[1], data[2]] };
      }, command));
      break;
    }
    case 'close': {
      await page.evaluate(() => pc.close());
      out({ type: 'closed' });
      break;
    }
    case 'exit':
      await finish(0);
      break;
    default:
      out({ type: 'error', message: `unknown command ${command.type}` });
  }
}

// Commands run one after another, in the order they came.
let queue = Promise.resolve();
createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  queue = queue.then(() => handle(JSON.parse(line))).catch((error) => out({ type: 'error', message: String(error) }));
}).on('close', () => { queue.then(() => finish(0)); });
process.on('SIGTERM', () => finish(0));
