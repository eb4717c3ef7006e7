// The overlay's one key map. It names what a key press does in the view
// that is shown; the page runs the action.
//
// ctx: { view, loadingFrom, historyOpen, highlightedIndex, promptCount,
//        customPromptText, feedbackText, capturedText, settling }
//        settling: a Copy, Replace or close is under way
// field: where the key lands: 'custom' (custom instruction input), 'refine'
//        (refine input), 'field' (any other input, text area or select),
//        'tab' (a tab pill), 'button' (any other button), or null.
// code: the key's place (KeyboardEvent.code), for the digit keys.
// Returns { action, index?, to?, prevent } or null for a key that is not ours.

const blank = (s) => String(s ?? '').trim() === '';

// The digit a key stands for: the one it types, else the one its place
// carries, so that the "1 &" key of an AZERTY keyboard is 1 unshifted too.
// A key that types a digit keeps it: on some layouts the row's places and
// characters differ, and the character is what the user reads on the key.
// A key that names an action of its own (the number pad without its lock
// gives arrows, End, Page Down) is that action, not a digit.
const namedKey = (key) => [...String(key ?? '')].length > 1 && key !== 'Dead' && key !== 'Unidentified';
export function digitOf(key, code = '') {
  if (/^[0-9]$/.test(key)) return Number(key);
  if (namedKey(key)) return -1;
  const place = /^(?:Digit|Numpad)([0-9])$/.exec(code ?? '');
  return place ? Number(place[1]) : -1;
}

export function fieldOf(target) {
  const el = target?.closest?.('input, textarea, select');
  if (!el) {
    const control = target?.closest?.('button, [role="button"], [role="tab"]');
    if (!control) return null;
    return control.getAttribute?.('role') === 'tab' ? 'tab' : 'button';
  }
  const role = el.getAttribute?.('data-field');
  return role === 'custom' || role === 'refine' ? role : 'field';
}

// The web view hands a key the page left unhandled back to the toolkit, and
// the toolkit drops it when the window has been hidden meanwhile; the view
// then passes over the next key press it is given, which would be the first
// key of the next opening. So no key may be left unhandled while the window
// is going away: every key up (the one of Escape, of Copy, of Replace comes
// when the hide may be done), and every key once the overlay is settling.
export function overlayKeyAction(ctx, key, field = null, code = '') {
  const { view } = ctx;
  if (view === 'hidden' || ctx.settling) return { action: 'none', prevent: true };

  if (key === 'Escape') {
    const menuDrawn = view === 'menu' || (view === 'loading' && ctx.loadingFrom === 'menu');
    if (menuDrawn && ctx.historyOpen) return { action: 'closeHistory', prevent: true };
    return { action: 'close', prevent: true };
  }

  // A focused control does what it says on Enter and Space; the tab pills
  // follow the tabs pattern. Every other key keeps its meaning.
  if (field === 'button' || field === 'tab') {
    if (key === 'Enter' || key === ' ') return null;
    const to = { ArrowLeft: 'previous', ArrowRight: 'next', Home: 'first', End: 'last' }[key];
    if (field === 'tab' && to) return { action: 'tab', to, prevent: true };
    field = null;
  }

  if (field) {
    if (key !== 'Enter' || view === 'loading') return null;
    if (field === 'custom' && view === 'menu' && !blank(ctx.customPromptText) && ctx.capturedText !== '') {
      return { action: 'runCustom', prevent: true };
    }
    if (field === 'refine' && view === 'result' && !blank(ctx.feedbackText)) {
      return { action: 'refine', prevent: true };
    }
    return null;
  }

  if (view === 'result') {
    if (key === 'Backspace') return { action: 'back', prevent: true };
    const digit = digitOf(key, code);
    if (key === 'Enter' || key === ' ' || digit === 1) return { action: 'copy', prevent: true };
    if (digit === 2) return { action: 'replace', prevent: true };
    return null;
  }

  if (view === 'menu') {
    const count = ctx.promptCount;
    const at = ctx.highlightedIndex;
    if (key === 'ArrowDown') return { action: 'highlight', index: at < count - 1 ? at + 1 : 0, prevent: true };
    if (key === 'ArrowUp') return { action: 'highlight', index: at > 0 ? at - 1 : count - 1, prevent: true };
    if (key === 'Enter') return at >= 0 ? { action: 'run', index: at, prevent: true } : { action: 'none', prevent: true };
    const digit = digitOf(key, code);
    if (digit >= 1 && digit <= count) return { action: 'run', index: digit - 1, prevent: false };
    return null;
  }

  return null;
}

// Whether a key up is kept from the toolkit (see above). Space on a focused
// control is the one key up with an action of its own: it presses the
// control, which handles the key.
export function keepKeyUp(key, field = null) {
  return !(key === ' ' && (field === 'button' || field === 'tab'));
}

// The tab a tabs-pattern key moves to, from the index of the current one.
export function tabMove(count, at, to) {
  if (count <= 0) return -1;
  if (to === 'first') return 0;
  if (to === 'last') return count - 1;
  if (to === 'next') return at < 0 ? 0 : (at + 1) % count;
  return at <= 0 ? count - 1 : at - 1;
}

// Keys for a keyed list that stay unique even when stored ids repeat
// (storage edited by hand): a repeat gets its position appended.
export function uniqueKeys(list, idOf = (x) => x?.id) {
  const seen = new Set();
  return (Array.isArray(list) ? list : []).map((item, i) => {
    let key = String(idOf(item) ?? '');
    if (seen.has(key)) key = key + '\u0000' + i;
    seen.add(key);
    return { key, item, index: i };
  });
}
