// Debian's chromium, headless, driven by puppeteer-core: the page opened from a file:// URL with
// every network request failed and reported.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const root = path.join(__dirname, '../..');
const defaultPage = process.env.TEKERVO_PAGE || path.join(root, 'build-web/tekervo.html');

async function launch({ width = 1280, height = 720, args = [] } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tekervo-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${profile}`, `--window-size=${width},${height}`,
      '--disable-background-timer-throttling', '--disable-renderer-backgrounding', ...args],
    defaultViewport: { width, height },
  });
  const close = async () => {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { browser, close };
}

// The page's script errors, and whatever its Content-Security-Policy refused: the browser says
// that only on the console ("Refused to load …" or, in newer chromium, "Executing inline script
// violates the following Content Security Policy directive …").
const refused = /^Refused to |violates the following Content Security Policy/;
function watch(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (refused.test(m.text())) errors.push(m.text());
  });
  return errors;
}

// Opens the page with the given query; `requests` collects whatever it tried to fetch. `before`
// runs in the page before its own scripts.
async function open(browser, query = '', { width = 1280, height = 720, page: file, before } = {}) {
  if (!fs.existsSync(file || defaultPage))
    throw new Error(`${file || defaultPage} is missing: make web`);
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  const requests = [];
  const url = 'file://' + (file || defaultPage);
  await page.setRequestInterception(true);
  page.on('request', (r) => {
    const u = r.url();
    if (u === url + query || u.startsWith('data:')) return r.continue();
    requests.push(u);
    r.abort('failed');
  });
  const errors = watch(page);
  if (before) await page.evaluateOnNewDocument(before);
  await page.goto(url + query);
  await page.waitForSelector('html[data-ready="1"]', { timeout: 20000 });
  return { page, requests, errors };
}

module.exports = { launch, open, root, watch, refused };
