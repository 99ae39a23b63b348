// What the web tests and the page's figures share: the page's folder served on loopback, the
// checks and their tally, and the Linux build's run of the same file to hold the page to.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join } from 'node:path';

const types = { '.html': 'text/html', '.mjs': 'text/javascript', '.js': 'text/javascript',
  '.css': 'text/css', '.wasm': 'application/wasm' };

// The folder at a port the system picks; resolves to the server and its address.
export async function servePage(pageDir) {
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://x').pathname;
    const file = join(pageDir, path === '/' ? 'index.html' : path);
    try {
      const body = readFileSync(file);
      response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// Each check says ok or FAIL with its reason and the run goes on; `failures()` counts them.
export function checks() {
  let failed = 0;
  return {
    async check(label, body) {
      try {
        await body();
        console.log(`ok   ${label}`);
      } catch (error) {
        failed++;
        console.log(`FAIL ${label}: ${error.message}`);
      }
    },
    failures: () => failed,
  };
}

// The Linux build on `path` (relative to `work`) at max, with no sound device: its status, its
// standard output's bytes and its capture.
export function linuxRun(bliptune, work, path, speaker) {
  const capture = join(work, 'linux-capture.wav');
  const result = spawnSync(bliptune, [path], {
    cwd: work,
    env: { ...process.env, BLIPTUNE_SPEED: 'max', BLIPTUNE_AUDIO: 'none', BLIPTUNE_SPEAKER: speaker,
      BLIPTUNE_CAPTURE: capture },
    maxBuffer: 1 << 26,
  });
  return { status: result.status, output: result.stdout, capture: readFileSync(capture) };
}
