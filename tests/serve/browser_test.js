// Headless Chromium against "tolva serve", as a person uses it: fill the
// form with text, checkboxes, a multi-select and several files, send it in
// both encodings and check the results page against the files sent (names,
// sizes, SHA-256); then set an HttpOnly cookie through /cookie, which the
// page's scripts must not see and the browser must send back.  One
// screenshot of the results page is kept as OUT_DIR/results.png.
//
// usage: node browser_test.js TOLVA_BINARY OUT_DIR PLAYWRIGHT_CORE_DIR CHROMIUM
'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const [binary, outDir, playwrightDir, chromiumPath] = process.argv.slice(2);
const { chromium } = require(playwrightDir);

// Far above what any step takes; a step that takes this long is hung.
const STEP_MS = 30000;

function sha256(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

// The files a person picks: binary content, text, a name with a space and
// letters beyond ASCII, and an empty file.
function makeFiles(dir) {
  const files = {
    'photo.bin': crypto.randomBytes(200 * 1024),
    'notes.txt': Buffer.from('line one\nline two\n'),
    'r\u00e9sum\u00e9 2024.txt': Buffer.from('caf\u00e9 \u2014 na\u00efve\n'.repeat(100)),
    'empty.dat': Buffer.alloc(0),
  };
  const paths = {};
  for (const [name, content] of Object.entries(files)) {
    paths[name] = path.join(dir, name);
    fs.writeFileSync(paths[name], content);
  }
  return { files, paths };
}

// "tolva serve" on a free port, with a temporary directory of its own.
function startServer(tempDir) {
  const server = spawn(binary, ['serve', '--listen', '127.0.0.1:0', '--temp-dir', tempDir, '--quiet'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('tolva serve printed no address')), STEP_MS);
    readline.createInterface({ input: server.stdout }).once('line', (line) => {
      clearTimeout(timer);
      const match = /^tolva serve: listening on (http:\/\/127\.0\.0\.1:\d+)\/$/.exec(line);
      if (match) resolve({ server, url: match[1] });
      else reject(new Error('unexpected first line: ' + line));
    });
    server.once('exit', (code) => reject(new Error('tolva serve exited with ' + code)));
  });
}

function stopServer(server) {
  return new Promise((resolve) => {
    server.removeAllListeners('exit');
    server.once('exit', (code, signal) => resolve(code === null ? signal : code));
    server.kill('SIGTERM');
  });
}

const NOTES = 'first line\nsecond: <b>bold?</b> & "quoted" \u00e9';

async function fillForm(page, url, paths) {
  await page.goto(url + '/');
  await page.fill('#title', 'Quarterly report');
  await page.fill('#author', 'Ada Lovelace');
  await page.fill('#notes', NOTES);
  await page.check('input[name=tag][value=review]');
  await page.check('input[name=tag][value=final]');
  await page.selectOption('#colour', ['green', 'violet']);
  await page.setInputFiles('#attachment', paths['photo.bin']);
  await page.setInputFiles('#files', [paths['notes.txt'], paths['r\u00e9sum\u00e9 2024.txt'], paths['empty.dat']]);
}

async function readResults(page) {
  return {
    status: await page.textContent('#status'),
    params: await page.$$eval('#params tr', (rows) =>
      rows.slice(1).map((row) => [row.cells[1].textContent, row.cells[2].textContent])),
    uploads: await page.$$eval('#uploads tr.upload', (rows) =>
      rows.map((row) => ({
        field: row.querySelector('.field').textContent,
        filename: row.querySelector('.filename').textContent,
        size: Number(row.querySelector('.size').textContent),
        type: row.querySelector('.type').textContent,
        sha256: row.querySelector('.sha256').textContent,
        bytes: row.querySelector('.bytes').textContent,
      }))),
  };
}

// The parameters the form gives in its order; a file field's value is its
// file name in either encoding.  The browser sends the textarea's line ends
// as CR LF, which the page's text shows as LF.
function wantParams() {
  return [
    ['title', 'Quarterly report'], ['author', 'Ada Lovelace'], ['notes', NOTES],
    ['tag', 'review'], ['tag', 'final'], ['colour', 'green'], ['colour', 'violet'],
    ['attachment', 'photo.bin'], ['files', 'notes.txt'], ['files', 'r\u00e9sum\u00e9 2024.txt'], ['files', 'empty.dat'],
  ];
}

async function testMultipart(page, url, files, paths, tempDir) {
  await fillForm(page, url, paths);
  await Promise.all([page.waitForURL(url + '/results'), page.click('#send-multipart')]);
  const results = await readResults(page);
  assert.match(results.status, /parse status 0/);
  assert.deepEqual(results.params.map(([k, v]) => [k, v.replace(/\r\n/g, '\n')]), wantParams());
  const want = [['attachment', 'photo.bin'], ['files', 'notes.txt'], ['files', 'r\u00e9sum\u00e9 2024.txt'],
    ['files', 'empty.dat']].map(([field, name]) => ({
    field, filename: name, size: files[name].length, sha256: sha256(files[name]),
    bytes: files[name].subarray(0, 32).toString('hex').replace(/(..)(?!$)/g, '$1 ')
      .replace(/((?:.. ){7}..) /g, '$1  '),
  }));
  assert.deepEqual(results.uploads.map(({ field, filename, size, sha256: hash, bytes }) =>
    ({ field, filename, size, sha256: hash, bytes })), want);
  assert.equal(results.uploads.find((u) => u.filename === 'notes.txt').type, 'text/plain');
  fs.mkdirSync(outDir, { recursive: true });
  const shot = path.join(outDir, 'results.png');
  await page.screenshot({ path: shot, fullPage: true });
  assert.deepEqual(fs.readdirSync(tempDir), [], 'temporary files left after the answer');
  console.log('     screenshot of the results page: ' + shot);
}

async function testUrlencoded(page, url, files, paths) {
  await fillForm(page, url, paths);
  await Promise.all([page.waitForURL(url + '/results'), page.click('#send-urlencoded')]);
  const results = await readResults(page);
  assert.match(results.status, /parse status 0/);
  assert.deepEqual(results.params.map(([k, v]) => [k, v.replace(/\r\n/g, '\n')]), wantParams());
  assert.deepEqual(results.uploads, []);
}

async function testHttpOnlyCookie(page, context, url) {
  await page.goto(url + '/cookie?name=sid&value=s3cret&httponly=on&samesite=Lax');
  assert.match(await page.textContent('#set-cookie'), /^Set-Cookie: sid=s3cret; path=\/; httponly; samesite=Lax$/);
  await page.goto(url + '/cookie?name=visible&value=yes');
  const scriptSees = await page.evaluate(() => document.cookie);
  assert.equal(scriptSees, 'visible=yes', 'document.cookie shows ' + JSON.stringify(scriptSees));
  const stored = (await context.cookies()).find((c) => c.name === 'sid');
  assert.ok(stored && stored.httpOnly, 'the browser keeps sid as HttpOnly');
  // The next request carries both, and the server lists them.
  await page.goto(url + '/');
  const listed = await page.$$eval('#cookie-list tr', (rows) =>
    rows.slice(1).map((row) => [row.cells[0].textContent, row.cells[1].textContent]));
  assert.deepEqual(listed.sort(), [['sid', 's3cret'], ['visible', 'yes']]);
}

async function main() {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'serve-browser-'));
  const tempDir = path.join(scratch, 'uploads');
  const profile = path.join(scratch, 'profile');
  fs.mkdirSync(tempDir);
  const { files, paths } = makeFiles(scratch);
  const { server, url } = await startServer(tempDir);
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  // Chromium's sandbox cannot start as root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  let passed = 0;
  let failed = 0;
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath, headless: true, args, viewport: { width: 1100, height: 900 }, timeout: STEP_MS,
    });
    context.setDefaultTimeout(STEP_MS);
    const page = context.pages()[0] || await context.newPage();
    const tests = [
      ['multipart form with files', () => testMultipart(page, url, files, paths, tempDir)],
      ['url-encoded form', () => testUrlencoded(page, url, files, paths)],
      ['HttpOnly cookie', () => testHttpOnlyCookie(page, context, url)],
    ];
    for (const [name, run] of tests) {
      try {
        await run();
        console.log('PASS ' + name);
        passed++;
      } catch (e) {
        console.log('FAIL ' + name + ': ' + (e.stack || e));
        failed++;
      }
    }
  } finally {
    if (context) await context.close();
    const code = await stopServer(server);
    const left = fs.readdirSync(tempDir);
    if (code === 0 && left.length === 0) {
      passed++;
    } else {
      console.log('FAIL stop: exit ' + code + ', left ' + JSON.stringify(left));
      failed++;
    }
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  console.log(passed + ' passed, ' + failed + ' failed');
  process.exitCode = failed ? 1 : 0;
}

main().catch((e) => {
  console.log('FAIL: ' + (e.stack || e));
  process.exitCode = 1;
});
