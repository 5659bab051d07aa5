// Headless Chromium against the local API.
//
// Two pages on 127.0.0.1, on different ports and so of different origins:
// the API allows the first and not the second. From the allowed page a read
// route called with a bearer key passes the preflight and the request; the
// page's WebSocket with ?token= receives the events the server raises. From
// the foreign page the browser blocks the read, and the server refuses the
// upgrade.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const serverBin = process.argv[2];
const fail = (msg) => { console.error('FAIL: ' + msg); process.exitCode = 1; };

function pageServer() {
  return new Promise((resolve) => {
    const s = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>app</title><p>app</p>');
    });
    s.listen(0, '127.0.0.1', () => resolve(s));
  });
}

const allowed = await pageServer();
const foreign = await pageServer();
const allowedOrigin = `http://127.0.0.1:${allowed.address().port}`;
const foreignOrigin = `http://127.0.0.1:${foreign.address().port}`;

const api = spawn(serverBin, [allowedOrigin], { stdio: ['pipe', 'pipe', 'inherit'] });
const apiPort = await new Promise((resolve, reject) => {
  let buf = '';
  api.stdout.on('data', (d) => {
    buf += d;
    const m = buf.match(/PORT (\d+)/);
    if (m) resolve(Number(m[1]));
  });
  api.on('exit', (code) => reject(new Error('server exited ' + code)));
});

const userDataDir = mkdtempSync(join(tmpdir(), 'pellum-chromium-'));
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--no-first-run'],
  timeout: 30000,
});

async function readRoute(page) {
  return page.evaluate(async (port) => {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/test/read`, { headers: { Authorization: 'Bearer reader-key' } });
      return { status: r.status, body: await r.text() };
    } catch (e) {
      return { blocked: String(e) };
    }
  }, apiPort);
}

async function streamEvents(page, token) {
  return page.evaluate(({ port, token }) => new Promise((resolve) => {
    const got = [];
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws/events?token=${token}`);
    let opened = false;
    const done = (r) => { try { ws.close(); } catch {} resolve(r); };
    setTimeout(() => done({ opened, got, timeout: true }), 10000);
    ws.onopen = () => { opened = true; };
    ws.onmessage = (m) => { got.push(JSON.parse(m.data)); if (got.length === 3) done({ opened, got }); };
    ws.onerror = () => done({ opened, got, error: true });
  }), { port: apiPort, token });
}

try {
  const good = await context.newPage();
  await good.goto(allowedOrigin + '/');
  const read = await readRoute(good);
  if (read.status !== 200 || read.body !== '{"ok":true}') fail('allowed origin read: ' + JSON.stringify(read));

  const events = await streamEvents(good, 'reader-key');
  if (!events.opened || events.got.length !== 3) fail('allowed origin stream: ' + JSON.stringify(events));
  for (const e of events.got) {
    if (e.type !== 'envelope' || e.msg_type !== 'Propose' || typeof e.slot !== 'number') fail('event form: ' + JSON.stringify(e));
  }
  if (!(events.got[0].slot < events.got[1].slot && events.got[1].slot < events.got[2].slot)) fail('event order');

  const wrongToken = await streamEvents(good, 'nope');
  if (wrongToken.opened) fail('a wrong token opened the stream');

  const bad = await context.newPage();
  await bad.goto(foreignOrigin + '/');
  const blocked = await readRoute(bad);
  if (!blocked.blocked) fail('foreign origin read was not blocked: ' + JSON.stringify(blocked));
  const foreignStream = await streamEvents(bad, 'reader-key');
  if (foreignStream.opened || foreignStream.got.length) fail('foreign origin opened the stream: ' + JSON.stringify(foreignStream));
} catch (e) {
  fail(String(e && e.stack || e));
} finally {
  await context.close().catch(() => {});
  api.stdin.end();
  api.kill();
  allowed.close();
  foreign.close();
  rmSync(userDataDir, { recursive: true, force: true });
}
if (!process.exitCode) console.log('browser: CORS and streams ok');
