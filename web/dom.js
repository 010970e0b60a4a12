// The page's elements by identifier. Only the parts of the modules that draw use these; the pure
// helpers never do, so they can be imported where there is no page.

export function $(id) {
  return document.getElementById(id);
}

export function setText(id, text) {
  $(id).textContent = text;
}
