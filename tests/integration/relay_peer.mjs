// A stand-in relay for tests: a WebSocket server on 127.0.0.1 driven through
// standard input and reporting through standard output, one JSON object per
// line each way.
//
// Output:
//   {"event":"listening","port":N}
//   {"event":"connection","id":K,"url":"/ws?...","headers":{...}}   (header names in lower case)
//   {"event":"message","id":K,"binary":false,"data":"..."}          (binary data as base64)
//   {"event":"close","id":K,"code":1005}
// Input (applies to every open connection, or to "id" when given):
//   {"send":"text"}             one text message; with "fill":N the first "@@" in
//                               it becomes N "x" characters, with "padTo":N spaces
//                               are appended up to N bytes (big messages without
//                               pushing them through this pipe); with "repeat":N
//                               N messages go out in one burst, the n-th with
//                               every "{{n}}" in it replaced by n (0, 1, ...)
//   {"sendBinary":"base64"}     one binary message
//   {"ping":true}               a protocol ping
//   {"close":1000}              a closing handshake with that code
//   {"drop":true}               drop the TCP connection without a close
//   {"pause":true}              stop reading (the client's writes back up)
//   {"reject":403}              answer later upgrades with this status instead
//
// Usage: node relay_peer.mjs [port] [--cert PEM --key PEM]
// With a certificate and key the peer speaks TLS (wss), and each connection
// event carries the server name the client sent (SNI).
// The "ws" package is found next to this file (tests/node_modules) or on NODE_PATH.
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';

const require = createRequire(import.meta.url);
const { WebSocketServer } = require('ws');

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const conns = new Map();
let nextId = 1;
let rejectStatus = 0;

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const port = Number(args[0] && !args[0].startsWith('--') ? args[0] : 0);
const certFile = option('--cert');
const keyFile = option('--key');

const common = {
  perMessageDeflate: false,
  verifyClient: (_info, done) => (rejectStatus ? done(false, rejectStatus) : done(true)),
};
let wss;
let listener;
if (certFile) {
  listener = createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) });
  wss = new WebSocketServer({ server: listener, ...common });
  // A client that refuses the certificate ends the TLS handshake; that is
  // expected here and must not end the peer.
  listener.on('tlsClientError', (err) => out({ event: 'tlsError', message: String(err && err.message) }));
  listener.listen(port, '127.0.0.1', () => out({ event: 'listening', port: listener.address().port }));
} else {
  wss = new WebSocketServer({ host: '127.0.0.1', port, ...common });
  wss.on('listening', () => out({ event: 'listening', port: wss.address().port }));
}

wss.on('connection', (ws, req) => {
  const id = nextId++;
  conns.set(id, ws);
  const event = { event: 'connection', id, url: req.url, headers: req.headers };
  if (req.socket.servername !== undefined) event.servername = req.socket.servername || '';
  out(event);
  ws.on('message', (data, isBinary) => {
    out({ event: 'message', id, binary: isBinary, data: isBinary ? data.toString('base64') : data.toString('utf8') });
  });
  ws.on('close', (code) => {
    conns.delete(id);
    out({ event: 'close', id, code });
  });
  ws.on('error', () => {});
});

const rl = createInterface({ input: process.stdin });
rl.on('line', (line) => {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch {
    return;
  }
  if (cmd.reject !== undefined) rejectStatus = Number(cmd.reject) || 0;
  const targets = cmd.id ? [conns.get(cmd.id)].filter(Boolean) : [...conns.values()];
  for (const ws of targets) {
    if (cmd.send !== undefined) {
      const count = cmd.repeat !== undefined ? Number(cmd.repeat) : 1;
      for (let n = 0; n < count; n++) {
        let text = String(cmd.send);
        if (cmd.repeat !== undefined) text = text.replaceAll('{{n}}', String(n));
        if (cmd.fill !== undefined) text = text.replace('@@', 'x'.repeat(Number(cmd.fill)));
        let data = Buffer.from(text, 'utf8');
        if (cmd.padTo !== undefined && data.length < Number(cmd.padTo)) {
          data = Buffer.concat([data, Buffer.alloc(Number(cmd.padTo) - data.length, ' ')]);
        }
        ws.send(data, { binary: false });
      }
    }
    if (cmd.sendBinary !== undefined) ws.send(Buffer.from(cmd.sendBinary, 'base64'), { binary: true });
    if (cmd.ping) ws.ping();
    if (cmd.close !== undefined) ws.close(Number(cmd.close));
    if (cmd.drop) ws.terminate();
    if (cmd.pause) ws.pause();
  }
});
// The test that started the peer going away ends it too.
rl.on('close', () => process.exit(0));
