// Lengths and cuts count the string's own units (UTF-16), as the pages show
// them; a cut never ends between the two halves of a surrogate pair.

export function cutText(text, limit) {
  const s = String(text ?? '');
  if (s.length <= limit) return s;
  let end = Math.max(0, limit);
  const last = s.charCodeAt(end - 1);
  if (end > 0 && last >= 0xd800 && last <= 0xdbff) end -= 1;
  return s.slice(0, end);
}

// The first `limit` units followed by "…", only when the text is longer.
export function ellipsize(text, limit) {
  const s = String(text ?? '');
  return s.length > limit ? cutText(s, limit) + '\u2026' : s;
}
