// Writes the one self-contained page: the template with the style, the page's script (its parts
// in page/, the message kinds as page_calls.h numbers them) and the QR code library, the compiled
// game, the fonts and the pictures inlined. Usage: node make_page.js OUT.html ENGINE.js
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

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
  broken(`${why}: the page's policy would refuse it`);
}

// The kinds of message the page posts, read from the game's enum so that both sides share one
// list: kKeyDown = 1 becomes Kind.KEY_DOWN.
function messageKinds(header) {
  const body = /enum MessageKind : int \{([^}]*)\}/.exec(header);
  if (!body) broken('page_calls.h has no enum MessageKind');
  const named = [];
  for (const line of body[1].split('\n')) {
    const entry = line.replace(/\/\/.*/, '').trim();
    if (entry === '') continue;
    const kind = /^k([A-Z]\w*) = (\d+),$/.exec(entry);
    if (!kind) broken(`page_calls.h: '${entry}' in MessageKind is not one \`kName = number,\``);
    named.push(`${kind[1].replace(/(?<=[a-z0-9])(?=[A-Z])/g, '_').toUpperCase()}: ${kind[2]}`);
  }
  return `const Kind = Object.freeze({ ${named.join(', ')} });\n`;
}

// The page's script: the kinds, then its parts, each a file of page/ that declares what it makes,
// and main(), which makes and joins them, last.
function pageScript() {
  const dir = path.join(here, 'page');
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.js')).sort();
  if (!files.includes('main.js')) broken('page/main.js is missing');
  return ["'use strict';", 'const Tekervo = (() => {',
    messageKinds(read(path.join(here, 'page_calls.h')).toString()),
    ...files.map((f) => read(path.join(dir, f)).toString()),
    'return main();', '})();', ''].join('\n');
}

function broken(why) {
  throw new Error(`make_page.js: ${why}`);
}

function make(out, engine) {
  const parts = {
    TAHOMA: read(path.join(fonts, 'tahoma.ttf')).toString('base64'),
    TAHOMA_BOLD: read(path.join(fonts, 'tahomabd.ttf')).toString('base64'),
    LOGO: read(path.join(root, 'assets/logo.png')).toString('base64'),
    SKULL: read(path.join(root, 'assets/skull.png')).toString('base64'),
    CSS: read(path.join(here, 'page.css')).toString(),
    PAGE_JS: script(pageScript()),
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
  fs.copyFileSync('/usr/share/common-licenses/LGPL-2.1',
      path.join(path.dirname(out), 'LGPL-2.1.txt'));
}

if (require.main === module) {
  try {
    make(...process.argv.slice(2));
  } catch (err) {
    console.error(err.message);
    process.exit(1);
  }
} else {
  module.exports = { messageKinds };
}
