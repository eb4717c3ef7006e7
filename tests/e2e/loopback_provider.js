// A model provider on loopback that answers in the OpenAI chat-completions
// style and keeps every request it was sent.
//
//   const provider = await LoopbackProvider.start((body) => 'the answer');
//   provider.url          // the endpoint for the settings
//   provider.requests     // [{ path, headers, body, at }], body parsed
//   provider.replies      // [{ at }]: when each answer was written
//   provider.hold()       // the next request waits until .release() is called
import http from 'node:http';
import { performance } from 'node:perf_hooks';

// Wall-clock milliseconds with a fraction, comparable with a page's
// performance.timeOrigin + performance.now().
export const wallNow = () => performance.timeOrigin + performance.now();

export class LoopbackProvider {
  static async start(answer = () => 'answer') {
    const p = new LoopbackProvider(answer);
    await new Promise((resolve) => p.server.listen(0, '127.0.0.1', resolve));
    p.url = `http://127.0.0.1:${p.server.address().port}/v1/chat/completions`;
    return p;
  }

  constructor(answer) {
    this.answer = answer;
    this.requests = [];
    this.replies = [];
    this.held = null;
    this.sockets = new Set();
    this.server = http.createServer((req, res) => this.#serve(req, res));
    this.server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
  }

  // The next request is kept waiting; returns { arrived, release() }.
  hold() {
    let release, arrived;
    const gate = new Promise((r) => (release = r));
    const seen = new Promise((r) => (arrived = r));
    this.held = { gate, arrived };
    return { arrived: seen, release };
  }

  #serve(req, res) {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (c) => (raw += c));
    req.on('end', async () => {
      let body = null;
      try {
        body = JSON.parse(raw);
      } catch {}
      const entry = { path: req.url, headers: req.headers, body, at: wallNow() };
      this.requests.push(entry);
      const held = this.held;
      this.held = null;
      if (held) {
        held.arrived(entry);
        await held.gate;
      }
      const content = await this.answer(body, this.requests.length);
      const reply = JSON.stringify({
        id: 'chatcmpl-loopback',
        object: 'chat.completion',
        model: body?.model ?? '',
        choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
      });
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(reply) });
      this.replies.push({ at: wallNow() });
      res.end(reply);
    });
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise((r) => this.server.close(r));
  }
}
