// Trigger texts recorded on the settings page, in the form the native side
// parses: modifiers in a fixed order, then one key or mouse button, joined by "+".

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta']);

// The keyboard trigger for a key press, or null while the combination is not
// complete (a modifier alone, or no modifier held).
export function hotkeyFromKey(e) {
  if (!e || typeof e.key !== 'string' || e.key === '' || MODIFIER_KEYS.has(e.key)) return null;
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.shiftKey) parts.push('Shift');
  if (e.altKey) parts.push('Alt');
  if (e.metaKey) parts.push('Super');
  if (parts.length === 0) return null;
  let key = e.key;
  if (key === ' ') key = 'Space';
  else if ([...key].length === 1) key = key.toUpperCase();
  parts.push(key);
  return parts.join('+');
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

// Keeps a recorder's text in step with what the native side has in force:
// each recording is registered at once; when a registration is refused the
// recorder goes back to the last text that was accepted (or was there when the
// page opened) and reports the refusal. Only the latest recording counts.
//   const r = createRegistration({ initial, register, onChange });
//   r.record(text) -> the promise of that registration
export function createRegistration({ initial, register, onChange, log = console, logText }) {
  let inForce = initial;
  let latest = 0;
  return {
    get inForce() {
      return inForce;
    },
    async record(text, failText = logText) {
      const seq = ++latest;
      try {
        await register(text);
        inForce = text;
        if (seq === latest) onChange({ value: text, error: '' });
      } catch (err) {
        log.error(failText, err);
        if (seq === latest) onChange({ value: inForce, error: String(err?.message ?? err) });
      }
    },
  };
}
