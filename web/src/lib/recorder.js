// Trigger texts recorded on the settings page, in the form the native side
// parses: modifiers in a fixed order, then one key or mouse button, joined by "+".

// Key names of modifier keys: pressed alone they give nothing.
const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'AltGraph', 'Meta', 'Super', 'Hyper', 'OS', 'Fn', 'FnLock', 'Symbol', 'SymbolLock']);

// The keyboard trigger for a key press, or null while the combination is not
// complete (a modifier alone, or no modifier held). superHeld: the Super key
// is down, for engines that leave metaKey false (see createHotkeyReader).
export function hotkeyFromKey(e, { superHeld = false } = {}) {
  if (!e || typeof e.key !== 'string' || e.key === '' || MODIFIER_KEYS.has(e.key)) return null;
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.shiftKey) parts.push('Shift');
  if (e.altKey) parts.push('Alt');
  if (e.metaKey || superHeld) parts.push('Super');
  if (parts.length === 0) return null;
  let key = e.key;
  if (key === ' ') key = 'Space';
  else if ([...key].length === 1) key = key.toUpperCase();
  parts.push(key);
  return parts.join('+');
}

// WebKitGTK names the Super key "Super" and never sets metaKey for it, so the
// recorder follows the key's own presses and releases. (With Shift, Alt can
// come as the key "Meta" on the Alt key: that is no Super key.)
const SUPER_CODES = new Set(['MetaLeft', 'MetaRight', 'OSLeft', 'OSRight']);
const superKeyOf = (e) => (SUPER_CODES.has(e?.code) || e?.key === 'Super' || e?.key === 'OS' ? e.code || e.key : null);

export function createHotkeyReader() {
  const down = new Set();
  return {
    // The trigger text of a key press, as hotkeyFromKey gives it.
    keydown(e) {
      const k = superKeyOf(e);
      if (k !== null) down.add(k);
      return hotkeyFromKey(e, { superHeld: down.size > 0 });
    },
    keyup(e) {
      const k = superKeyOf(e);
      if (k !== null) down.delete(k);
    },
    reset: () => down.clear(),
  };
}

const BUTTON_TOKENS = { 1: 'MiddleClick', 3: 'XButton1', 4: 'XButton2' };

// The mouse trigger for a button press, or null for a button that cannot be
// one (left, right). The Windows/Super key is not part of a mouse trigger.
export function mouseTriggerFromButton(e) {
  if (!e || !Object.hasOwn(BUTTON_TOKENS, e.button)) return null;
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.shiftKey) parts.push('Shift');
  if (e.altKey) parts.push('Alt');
  parts.push(BUTTON_TOKENS[e.button]);
  return parts.join('+');
}

// The pills of a trigger text.
export function triggerParts(text) {
  return typeof text === 'string' && text !== '' ? text.split('+') : [];
}

const BUTTON_LABELS = { MiddleClick: 'Middle Click', XButton1: 'Back', XButton2: 'Forward' };

export function mouseTokenLabel(part) {
  return Object.hasOwn(BUTTON_LABELS, part) ? BUTTON_LABELS[part] : part;
}

// What the native side has in force for each trigger, as the main page's
// registrations tell it: null while not known. Made once per page load, so
// it outlives the settings page.
export function createTriggersInForce() {
  return { hotkey: { value: null }, mouseHotkey: { value: null } };
}

// Keeps a recorder's text in step with what the native side has in force:
// each recording is registered at once; when a registration is refused the
// recorder goes back to the text in force (`fallback` while that is not
// known) and reports the refusal. Only the latest recording counts.
//   const r = createRegistration({ inForce, fallback, register, onChange });
//   r.record(text) -> the promise of that registration
// inForce: one entry of createTriggersInForce().
export function createRegistration({ inForce = { value: null }, fallback, register, onChange, log = console, logText }) {
  let latest = 0;
  return {
    get inForce() {
      return inForce.value ?? fallback;
    },
    async record(text, failText = logText) {
      const seq = ++latest;
      try {
        await register(text);
        inForce.value = text;
        if (seq === latest) onChange({ value: text, error: '' });
      } catch (err) {
        log.error(failText, err);
        if (seq === latest) onChange({ value: inForce.value ?? fallback, error: String(err?.message ?? err) });
      }
    },
  };
}
