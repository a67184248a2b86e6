// Prints the offers that tests/screen/data/ keeps, as the given browser makes them today, one JSON line
// each: {"name": "...", "sdp": "..."}. Used to refresh those fixture files by hand.
//
//   node capture-offers.mjs chromium|firefox
const browserName = process.argv[2] || 'chromium';
const { openHeadlessPage, out } = await import(`./headless-${browserName}.mjs`);
const { page, finish } = await openHeadlessPage(`korventa-capture-${browserName}-`, 'emitToTest');

// name -> how the offer is made: data channel first or only, and the video codecs kept (by MIME type,
// optionally narrowed by a text its fmtp line must contain); wait: the offer once gathering is complete.
const shapes = {
  'data-first': { dataFirst: true },
  'data-only': { noVideo: true },
  'complete': { waitForCandidates: true },
  'h264-42001f': { codecs: [['video/H264', 'packetization-mode=1;profile-level-id=42001f']] },
  'h264-4d001f': { codecs: [['video/H264', 'packetization-mode=1;profile-level-id=4d001f']] },
  'h264-f4001f': { codecs: [['video/H264', 'packetization-mode=1;profile-level-id=f4001f']] },
  'h264-mode0': { codecs: [['video/H264', 'packetization-mode=0']] },
  'vp9': { codecs: [['video/VP9', '']] },
};
for (const [name, shape] of Object.entries(shapes)) {
  const sdp = await page.evaluate(async (shape) => {
    const pc = new RTCPeerConnection();
    const addVideo = () => {
      if (shape.noVideo) return;
      const transceiver = pc.addTransceiver('video', { direction: 'recvonly' });
      if (shape.codecs) {
        const kept = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => shape.codecs.some(
          ([mime, fmtp]) => c.mimeType.toLowerCase() === mime.toLowerCase() && (c.sdpFmtpLine || '').includes(fmtp)));
        if (kept.length === 0) throw new Error(`no codec for ${JSON.stringify(shape.codecs)}`);
        transceiver.setCodecPreferences(kept);
      }
    };
    if (!shape.dataFirst) addVideo();
    pc.createDataChannel('input');
    if (shape.dataFirst) addVideo();
    await pc.setLocalDescription(await pc.createOffer());
    if (shape.waitForCandidates && pc.iceGatheringState !== 'complete') {
      await new Promise((resolve) => { pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); }; });
    }
    const text = pc.localDescription.sdp;
    pc.close();
    return text;
  }, shape).catch((error) => `error: ${error}`);
  out({ name: `${browserName}-${name}`, sdp });
}
await new Promise((resolve) => setTimeout(resolve, 300));
await finish(0);
