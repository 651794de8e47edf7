// Writes the one self-contained page: the template with the style, the page's script and the
// QR code library, the compiled game, the fonts and the pictures inlined. Usage: node make_page.js OUT.html ENGINE.js
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const [out, engine] = process.argv.slice(2);
const here = __dirname;
const root = path.join(here, '..');
const fonts = '/usr/share/wine/fonts';
const read = (file) => fs.readFileSync(file);
// Nothing inlined may end the script element it sits in.
const script = (text) => text.replace(/<\/script/gi, '<\\/script');

// The page's Content-Security-Policy: its own inline scripts and styles by their hashes and
// nothing else, the fonts and pictures it carries as data: URLs, WebAssembly, and connections to
// the server it came from. The server sends it as a header too, with what a <meta> cannot say.
function policy(html) {
  const hashes = { script: [], style: [] };
  const elements = /<(script|style)\b([^>]*)>([\s\S]*?)<\/\1\s*>/gi;
  for (const [, tag, attributes, text] of html.matchAll(elements)) {
    if (attributes.trim()) fail(`<${tag}${attributes}>: only inline ${tag}s without attributes`);
    // The browser hashes the text as parsed, every line ending a lone LF.
    const digest = crypto.createHash('sha256').update(text.replace(/\r\n?/g, '\n'), 'utf8');
    hashes[tag.toLowerCase()].push(`'sha256-${digest.digest('base64')}'`);
  }
  // What the policy cannot admit by a hash must not be in the markup at all.
  const markup = html.replace(elements, '');
  const inline = /<[^>]*\s(on[a-z]+|style)\s*=|javascript:/i.exec(markup);
  if (inline) fail(`'${inline[0]}': an inline handler, style attribute or javascript: URL`);
  if (!hashes.script.length || !hashes.style.length) fail('no inline script or style');
  return [
    "default-src 'none'",
    `script-src ${hashes.script.join(' ')} 'wasm-unsafe-eval'`,
    `style-src ${hashes.style.join(' ')}`,
    'img-src data:',
    'font-src data:',
    // 'self' admits the page's own ws: and wss: origin as well; data: is where the compiled
    // game fetches its WebAssembly from.
    "connect-src 'self' data:",
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
}

function fail(why) {
  console.error(`make_page.js: ${why}: the page's policy would refuse it`);
  process.exit(1);
}

const parts = {
  TAHOMA: read(path.join(fonts, 'tahoma.ttf')).toString('base64'),
  TAHOMA_BOLD: read(path.join(fonts, 'tahomabd.ttf')).toString('base64'),
  LOGO: read(path.join(root, 'assets/logo.png')).toString('base64'),
  SKULL: read(path.join(root, 'assets/skull.png')).toString('base64'),
  CSS: read(path.join(here, 'page.css')).toString(),
  PAGE_JS: script(read(path.join(here, 'page.js')).toString()),
  // Debian's node-qrcode-generator, its licence notice at its head.
  QRCODE_JS: script(read('/usr/share/nodejs/qrcode-generator/qrcode.js').toString()),
  ENGINE_JS: script(read(engine).toString()),
};
const made = read(path.join(here, 'page.html')).toString()
    .replace(/@([A-Z_]+)@/g, (all, name) => (name in parts ? parts[name] : all));
const page = made.replace('@CSP@', policy(made));
fs.writeFileSync(out, page);
// The fonts' licence goes beside the page that carries them: Debian's note of their copyright
// and the LGPL it names.
fs.copyFileSync('/usr/share/doc/fonts-wine/copyright',
    path.join(path.dirname(out), 'fonts-LICENSE.txt'));
fs.copyFileSync('/usr/share/common-licenses/LGPL-2.1', path.join(path.dirname(out), 'LGPL-2.1.txt'));
