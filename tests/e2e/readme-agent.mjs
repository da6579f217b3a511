// An agent-side client written from the README's "Connecting an AI agent"
// alone: it decodes a connect string, signals over the server's WebSocket,
// answers the offer and speaks "ctl". It runs inside a Chromium page (for
// its WebRTC stack) served from the relay, so that WebCrypto is available.
//
//   await installAgentClient(page);
//   await page.evaluate((code) => window.readmeAgent.connect(code), code);
//   await page.evaluate((r) => window.readmeAgent.call(r), { op: 'hello' });

// The page's half: everything below runs in the browser.
function pageClient() {
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();

  // "vxk1." + unpadded base64url of a JSON object.
  function decodeConnectString(code) {
    if (!code.startsWith('vxk1.')) throw new Error('not a connect string');
    const b64 = code.slice('vxk1.'.length).replace(/-/g, '+').replace(/_/g, '/');
    const binary = atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4));
    const fields = JSON.parse(decoder.decode(Uint8Array.from(binary, (c) => c.charCodeAt(0))));
    if (fields.v !== 1) throw new Error(`unknown connect string version ${fields.v}`);
    return fields;
  }

  // HMAC-SHA-256 keyed with the token's UTF-8 bytes, as hexadecimal digits.
  async function hmacHex(token, message) {
    const key = await crypto.subtle.importKey('raw', encoder.encode(token), { name: 'HMAC', hash: 'SHA-256' },
      false, ['sign']);
    const mac = new Uint8Array(await crypto.subtle.sign('HMAC', key, encoder.encode(message)));
    return Array.from(mac, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  // One "ctl" frame: flag (1: more follow), the id big-endian, the chunk.
  function frame(more, id, chunk) {
    const bytes = new Uint8Array(5 + chunk.length);
    bytes[0] = more ? 1 : 0;
    new DataView(bytes.buffer).setUint32(1, id);
    bytes.set(chunk, 5);
    return bytes;
  }

  const client = {
    fields: null,
    signals: [],          // every signalling message received, in order
    replyFrames: new Map(),  // request id -> frames its reply came in
    ctl: null,
    nextId: 1,
    waiting: new Map(),   // request id -> resolve
    partial: new Map(),   // request id -> chunks so far

    // Resolves once "ctl" is open; rejects with the first "error" message.
    connect(code, { headless = true } = {}) {
      const fields = decodeConnectString(code);
      client.fields = fields;
      const ws = new WebSocket(fields.server);
      const send = (message) => ws.send(JSON.stringify(message));
      let nonce = null;
      let pc = null;
      let remoteSet = false;
      const early = [];
      let chain = Promise.resolve();
      return new Promise((resolve, reject) => {
        const fail = (error) => {
          ws.close();
          pc?.close();
          reject(error);
        };
        const handle = async (message) => {
          client.signals.push(message);
          if (message.type === 'auth_required') {
            nonce = message.nonce;
            send({ type: 'auth', proof: await hmacHex(fields.token, nonce), cred: fields.cred, headless });
          } else if (message.type === 'offer') {
            pc = new RTCPeerConnection();
            pc.onicecandidate = (event) => {
              if (event.candidate) send({ type: 'ice', candidate: JSON.stringify(event.candidate.toJSON()) });
            };
            pc.ondatachannel = ({ channel }) => {
              if (channel.label !== 'ctl') return;
              channel.binaryType = 'arraybuffer';
              channel.onmessage = (event) => client.receive(new Uint8Array(event.data));
              channel.onopen = () => {
                client.ctl = channel;
                resolve();
              };
            };
            await pc.setRemoteDescription({ type: 'offer', sdp: message.sdp });
            remoteSet = true;
            for (const candidate of early.splice(0)) await pc.addIceCandidate(candidate);
            const answer = await pc.createAnswer();
            await pc.setLocalDescription(answer);
            send({ type: 'answer', sdp: answer.sdp, mac: await hmacHex(fields.token, `${nonce}|${answer.sdp}`) });
          } else if (message.type === 'ice') {
            const candidate = JSON.parse(message.candidate);
            if (remoteSet) await pc.addIceCandidate(candidate);
            else early.push(candidate);
          } else if (message.type === 'error') {
            fail(new Error(message.message));
          }
        };
        ws.onopen = () => send({ type: 'connect', device_id: fields.device });
        ws.onmessage = (event) => {
          const message = JSON.parse(event.data);
          chain = chain.then(() => handle(message)).catch(fail);
        };
        ws.onerror = () => fail(new Error('WebSocket failed'));
      });
    },

    receive(bytes) {
      if (bytes.length < 5) return;
      const id = new DataView(bytes.buffer, bytes.byteOffset).getUint32(1);
      const chunks = client.partial.get(id) ?? [];
      chunks.push(bytes.subarray(5));
      if (bytes[0] === 1) {
        client.partial.set(id, chunks);
        return;
      }
      client.partial.delete(id);
      client.replyFrames.set(id, chunks.length);
      const whole = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
      let at = 0;
      for (const chunk of chunks) {
        whole.set(chunk, at);
        at += chunk.length;
      }
      const resolve = client.waiting.get(id);
      client.waiting.delete(id);
      resolve?.(JSON.parse(decoder.decode(whole)));
    },

    // Sends one request in frames of at most `frameBytes` bytes of text and
    // resolves with its reply.
    call(request, { frameBytes = 16384 } = {}) {
      const id = client.nextId++;
      const body = encoder.encode(JSON.stringify(request));
      const reply = new Promise((resolve) => client.waiting.set(id, resolve));
      let offset = 0;
      do {
        const chunk = body.subarray(offset, offset + frameBytes);
        offset += chunk.length;
        client.ctl.send(frame(offset < body.length, id, chunk));
      } while (offset < body.length);
      return reply;
    },
  };
  window.readmeAgent = client;
}

// Puts the client into `page` as `window.readmeAgent`.
export async function installAgentClient(page) {
  await page.evaluate(`(${pageClient.toString()})()`);
}
