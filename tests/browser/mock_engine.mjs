// A minimal OpenAI-style engine as its own process, for the harness to start
// with "Boot": node mock_engine.mjs <port> <model>. It lists one model, and
// ends on GET /quit or after two minutes, so nothing outlives the test.
import http from 'node:http';

const [port, model = 'booted-model'] = process.argv.slice(2);
const server = http.createServer((req, res) => {
  if (req.url === '/quit') {
    res.end('bye\n');
    setImmediate(() => process.exit(0));
    return;
  }
  if (req.method === 'GET' && req.url === '/v1/models') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ data: [{ id: model }] }));
    return;
  }
  res.writeHead(404);
  res.end();
});
server.listen(Number(port), '127.0.0.1');
setTimeout(() => process.exit(0), 120000).unref();
