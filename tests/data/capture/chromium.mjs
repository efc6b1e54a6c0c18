// Drives headless Chromium through the capture forms: fills the inputs, sets
// the file inputs and submits, so that the loopback server records what the
// browser itself encodes.  Usage: node chromium.mjs PLAYWRIGHT_DIR BASE_URL INPUTS_DIR
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';

const [playwrightDir, base, inputs] = process.argv.slice(2);
const require = createRequire(join(playwrightDir, 'index.js'));
const { chromium } = require('playwright-core');

const executablePath = execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'])
  .toString().trim();
const profile = mkdtempSync(join(tmpdir(), 'capture-profile-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath,
  headless: true,
  // The sandbox needs a user namespace that root does not get here.
  chromiumSandbox: process.getuid() !== 0,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
try {
  const page = await context.newPage();

  async function submit(name) {
    const done = page.waitForResponse(r => r.url().endsWith('/capture/' + name));
    await page.click('button[type=submit]');
    const response = await done;
    if (response.status() !== 200) throw new Error(name + ': ' + response.status());
  }

  await page.goto(base + '/form/chromium-form');
  await page.fill('input[name=given]', 'Ada Lovelace');
  await page.fill('input[name=city]', 'Zürich');
  await page.fill('textarea[name=comment]', 'first line\nsecond line\n\nlast line');
  await page.check('input[name=color][value=red]');
  await page.check('input[name=color][value=blue]');
  await page.setInputFiles('input[name=doc]', join(inputs, 'notes.txt'));
  await submit('chromium-form');

  await page.goto(base + '/form/chromium-filenames');
  await page.fill('input[name=label]', 'three files');
  await page.setInputFiles('input[name=files]', [
    join(inputs, 'names', 'my "quoted" file ümlaut ☃.txt'),
    join(inputs, 'names', 'report;v2.pdf'),
    join(inputs, 'data.bin'),
  ]);
  await submit('chromium-filenames');
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
