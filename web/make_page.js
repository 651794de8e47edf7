// Writes the one self-contained page: the template with the style, the page's script and the
// QR code library, the compiled game, the fonts and the pictures inlined. Usage: node make_page.js OUT.html ENGINE.js
'use strict';
const fs = require('fs');
const path = require('path');

const [out, engine] = process.argv.slice(2);
const here = __dirname;
const root = path.join(here, '..');
const fonts = '/usr/share/wine/fonts';
const read = (file) => fs.readFileSync(file);
// Nothing inlined may end the script element it sits in.
const script = (text) => text.replace(/<\/script/gi, '<\\/script');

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
const page = read(path.join(here, 'page.html')).toString()
    .replace(/@([A-Z_]+)@/g, (all, name) => (name in parts ? parts[name] : all));
fs.writeFileSync(out, page);
// The fonts' licence goes beside the page that carries them: Debian's note of their copyright
// and the LGPL it names.
fs.copyFileSync('/usr/share/doc/fonts-wine/copyright',
    path.join(path.dirname(out), 'fonts-LICENSE.txt'));
fs.copyFileSync('/usr/share/common-licenses/LGPL-2.1', path.join(path.dirname(out), 'LGPL-2.1.txt'));
