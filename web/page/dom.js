// The page's elements by id. The window's controls keep the ids of the design's controls, which
// the game's C++ and the tests name too; the script's own names say what each one is.
const $ = (id) => document.getElementById(id);
