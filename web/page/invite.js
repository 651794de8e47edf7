// Inviting friends: the room's link as they can open it, to copy, to share, and its QR code to
// scan, beside the menu; a link only this machine can open says so instead of a code.
function Invite(form, panels) {
  const box = $('Invite'), link = $('InviteLink'), qrCanvas = $('InviteQr');
  const caption = $('InviteQrCaption'), unreachable = $('InviteLoopback');
  let qrLink = null;

  function show(text, peers) {
    box.hidden = text === '';
    if (text !== '') {
      link.textContent = text;
      $('InvitePeers').textContent = peers > 1 ? `(${peers} eszköz)` : '';
      $('InviteShare').hidden = typeof navigator.share !== 'function';
    }
    if (text !== qrLink) makeQr(text);
    placeQr();
  }

  function makeQr(text) {
    qrLink = text;
    if (text === '') return;
    const qr = QrCodeGenerator(0, 'M');
    qr.addData(text, 'Byte');
    qr.make();
    qrCanvas.qr = qr;
  }

  // Beside the menu, as tall as the menu where the field leaves room; only with the menu, so
  // that the field between rounds is seen whole. Each module whole device pixels, four modules
  // of white round it as readers want.
  function placeQr() {
    const c = qrCanvas;
    const shown = qrLink && !box.hidden && panels.menuShown();
    const left = 16 + 457 + 16, space = Math.min(321, form.width() - 120 - left - 16);
    const local = shown && loopback(qrLink);
    unreachable.hidden = !local || space < 120;
    unreachable.style.left = left + 'px';
    unreachable.style.width = Math.min(321, space) + 'px';
    const modules = shown && !local ? c.qr.getModuleCount() + 8 : 0;
    // The form may be scaled: whole pixels of the screen, not of the form.
    const ratio = (devicePixelRatio || 1) * form.scale();
    const unit = modules ? Math.floor(space * ratio / modules) : 0;
    c.hidden = caption.hidden = unit < 2;
    if (c.hidden) return;
    if (c.width !== modules * unit || c.dataset.drawn !== qrLink) {
      c.dataset.drawn = qrLink;
      c.width = c.height = modules * unit;
      const x = c.getContext('2d');
      x.fillStyle = '#fff';
      x.fillRect(0, 0, c.width, c.height);
      x.fillStyle = '#000';
      for (let r = 0; r < modules - 8; r++)
        for (let k = 0; k < modules - 8; k++)
          if (c.qr.isDark(r, k)) x.fillRect((k + 4) * unit, (r + 4) * unit, unit, unit);
    }
    c.style.left = caption.style.left = left + 'px';
    c.style.width = c.style.height = caption.style.width = modules * unit / ratio + 'px';
    caption.style.top = 16 + modules * unit / ratio + 'px';
  }

  // A server listening on the loopback alone makes links only this machine can open.
  function loopback(text) {
    let host;
    try {
      host = new URL(text).hostname;
    } catch (err) {
      return false;
    }
    return host === 'localhost' || host.endsWith('.localhost') || host === '[::1]' ||
        /^127\.\d+\.\d+\.\d+$/.test(host);
  }

  function flash(id, text) {
    const button = $(id);
    button.dataset.text = button.dataset.text || button.textContent;
    button.textContent = text;
    clearTimeout(button.flash);
    button.flash = setTimeout(() => { button.textContent = button.dataset.text; }, 2000);
  }

  async function copy() {
    try {
      await navigator.clipboard.writeText(link.textContent);
      flash('InviteCopy', 'Másolva');
      return;
    } catch (err) {
      // No clipboard here (a page on plain http from another computer): the link is selected.
    }
    const range = document.createRange();
    range.selectNodeContents(link);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    let copied = false;
    try {
      copied = document.execCommand('copy');
    } catch (err) {
      copied = false;
    }
    flash('InviteCopy', copied ? 'Másolva' : 'Kijelölve: Ctrl+C');
  }

  function share() {
    navigator.share({ title: 'Tekervo', text: 'Szoba barátokkal', url: link.textContent })
        .catch(() => {});  // the sheet closed without sharing
  }

  // Pressed, a button lets go of the focus: Space and Enter are the game's.
  $('InviteCopy').addEventListener('click', (e) => {
    e.currentTarget.blur();
    copy();
  });
  $('InviteShare').addEventListener('click', (e) => {
    e.currentTarget.blur();
    share();
  });
  return { show, placeQr };
}
