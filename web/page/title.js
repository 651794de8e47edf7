// The title screen: its hint and buttons for this device and the address's room, and the room
// the address names, or why it names none.
function Title() {
  const title = $('title'), hint = $('titleHint');
  // Rooms with friends are made and joined on the page the room server serves.
  const served = location.protocol === 'http:' || location.protocol === 'https:';
  const touchOnly = matchMedia('(pointer: coarse)').matches &&
      !matchMedia('(any-pointer: fine)').matches;
  const phoneLike = () => touchOnly || Math.min(screen.width, screen.height) < 520;
  const CODE = /^[A-HJKMNP-Z2-9]{6}$/;
  // What a room that is no more ends with: its code leads nowhere, another way in is offered.
  const GONE = ['Nincs ilyen szoba.', 'Nem sikerült visszatérni a szobába.', 'A szoba bezárult.'];

  // Links pass through chat programs and hands, and whatever comes back must neither stop the
  // page nor go unexplained.
  function hashRoom() {
    const raw = location.hash.slice(1);
    if (!served || raw === '') return { code: '', problem: '' };
    let text;
    try {
      text = decodeURIComponent(raw);
    } catch (err) {
      return { code: '', problem: 'A szoba címe sérült (hibás %-jel): kérjen új linket.' };
    }
    // Spaces are how people group what they type.
    const code = text.replace(/\s+/g, '').toUpperCase();
    if (CODE.test(code)) return { code, problem: '' };
    return { code: '', problem: code.length > 6 ?
        'A szobakód túl hosszú: hat jelből áll, például K7Q2XM.' :
        'Hibás szobakód: hat betű vagy szám kell, például K7Q2XM.' };
  }

  function show(message = '') {
    const { code, problem } = hashRoom();
    message = message || problem;
    const gone = code !== '' && GONE.includes(message);
    if (gone)
      hint.textContent = `Szoba: ${code} – újra próbálni: kattintás vagy egy billentyű`;
    else if (touchOnly && !code)
      hint.textContent = 'Ez a játék billentyűkkel vagy játékvezérlőkkel játszható, ' +
          'telefonokról pedig egy szobán át.';
    else if (served && code && phoneLike())
      hint.textContent = `Szoba: ${code} – mi legyen ez a telefon?`;
    else
      hint.textContent = code ?
          `Szoba: ${code} – belépés: kattintás vagy egy billentyű` :
          'Indítás: kattintás vagy egy billentyű';
    $('asWhat').hidden = !(served && code && phoneLike()) || gone;
    $('makeRoom').hidden = !served || (code !== '' && !gone);
    $('playHere').hidden = !gone;
    // A phone joins a room from the big screen's code rather than making one of its own.
    $('titleScan').hidden = !(served && phoneLike() && (!code || gone));
    $('titleStatus').textContent = message;
    title.hidden = false;
  }

  return {
    show,
    hide: () => { title.hidden = true; },
    shown: () => !title.hidden,
    code: () => hashRoom().code,
    // On a phone a room's link makes it a controller unless the field is asked for.
    phoneController: () => served && phoneLike(),
  };
}
