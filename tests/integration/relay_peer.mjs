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
//   {"send":"text"}             one text message
//   {"sendBinary":"base64"}     one binary message
//   {"ping":true}               a protocol ping
//   {"close":1000}              a closing handshake with that code
//   {"drop":true}               drop the TCP connection without a close
//   {"pause":true}              stop reading (the client's writes back up)
//   {"reject":403}              answer later upgrades with this status instead
//
// Usage: node relay_peer.mjs [port]   (NODE_PATH must reach the "ws" package)
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';

const require = createRequire(import.meta.url);
const { WebSocketServer } = require('ws');

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const conns = new Map();
let nextId = 1;
let rejectStatus = 0;

const wss = new WebSocketServer({
  host: '127.0.0.1',
  port: Number(process.argv[2] || 0),
  perMessageDeflate: false,
  verifyClient: (_info, done) => (rejectStatus ? done(false, rejectStatus) : done(true)),
});

wss.on('listening', () => out({ event: 'listening', port: wss.address().port }));

wss.on('connection', (ws, req) => {
  const id = nextId++;
  conns.set(id, ws);
  out({ event: 'connection', id, url: req.url, headers: req.headers });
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
    if (cmd.send !== undefined) ws.send(String(cmd.send));
    if (cmd.sendBinary !== undefined) ws.send(Buffer.from(cmd.sendBinary, 'base64'), { binary: true });
    if (cmd.ping) ws.ping();
    if (cmd.close !== undefined) ws.close(Number(cmd.close));
    if (cmd.drop) ws.terminate();
    if (cmd.pause) ws.pause();
  }
});
// The test that started the peer going away ends it too.
rl.on('close', () => process.exit(0));
