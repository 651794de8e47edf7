// The window on the page: the form at the start's size, scaled whole where the viewport is
// smaller than designed (or a room's big screen is read from afar), and its canvas, where the
// game's frames go.
function Form(check) {
  const form = $('Form1'), field = $('PaintBox2');
  let width = 0, height = 0, scaled = 1, ctx = null;
  let roomField = null;  // the room's field size while a room is shown

  function resize(w, h, scale) {
    width = w;
    height = h;
    scaled = scale;
    form.style.width = width + 'px';
    form.style.height = height + 'px';
    form.style.transform = scale !== 1 ? `scale(${scale})` : '';
    form.classList.toggle('afar', scale > 1);
    if (roomField) placeRoomField();
  }

  function layOut(w, h, scale) {
    roomField = null;
    resize(w, h, scale);
    field.width = Math.max(1, width - 120);
    field.height = Math.max(1, height);
    field.style.width = field.width + 'px';
    field.style.height = field.height + 'px';
    field.style.left = field.style.top = '0px';
    // Desynchronized: the browser shows the canvas without copying all of it for every frame, so
    // putting a few small places stays cheap.
    ctx = field.getContext('2d', { alpha: false, desynchronized: true, willReadFrequently: check });
  }

  function putPixels(heap, ptr, x, y, w, h) {
    ctx.putImageData(new ImageData(new Uint8ClampedArray(heap.buffer, ptr, w * h * 4), w, h), x, y);
  }

  // The room's field, as big as fits beside the score column, pixels kept square and crisp.
  function showRoomField(w, h) {
    field.width = w;
    field.height = h;
    roomField = { w, h };
    placeRoomField();
  }

  function placeRoomField() {
    const { w, h } = roomField;
    const space = Math.max(1, width - 120), scale = Math.min(space / w, height / h);
    field.style.width = w * scale + 'px';
    field.style.height = h * scale + 'px';
    field.style.left = (space - w * scale) / 2 + 'px';
    field.style.top = (height - h * scale) / 2 + 'px';
  }

  return {
    layOut, resize, putPixels, showRoomField,
    width: () => width,
    height: () => height,
    scale: () => scaled,
    shown: () => !form.hidden,
    show: (on) => { form.hidden = !on; },
    // The canvas' pixels from its top left corner, R G B A.
    pixels: (w, h) => new Uint32Array(ctx.getImageData(0, 0, w, h).data.buffer),
  };
}
