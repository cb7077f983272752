// The hotkey recorder's key names: named by the key's position (KeyboardEvent.code), so the
// layout and Shift do not change what is recorded (Shift and 1 give Shift+1, not Shift+!).

export const MODIFIERS = ['meta', 'ctrl', 'alt', 'shift'] as const;
type Modifier = (typeof MODIFIERS)[number];

const MODIFIER_NAMES: Record<Modifier, string> = {
  meta: 'Super',
  ctrl: 'Ctrl',
  alt: 'Alt',
  shift: 'Shift',
};

const MODIFIER_CODES: Record<string, Modifier> = {
  ShiftLeft: 'shift',
  ShiftRight: 'shift',
  ControlLeft: 'ctrl',
  ControlRight: 'ctrl',
  AltLeft: 'alt',
  AltRight: 'alt',
  MetaLeft: 'meta',
  MetaRight: 'meta',
  OSLeft: 'meta',
  OSRight: 'meta',
};

export function key_name(code: string): string {
  return MODIFIER_CODES[code] ?? code.toLowerCase().replace(/key|digit|numpad/, '');
}

export function is_modifier(name: string): boolean {
  return (MODIFIERS as readonly string[]).includes(name);
}

function display_key(name: string): string {
  if (name.length <= 1) return name.toUpperCase();
  return name[0].toUpperCase() + name.slice(1);
}

function modifier_names(keys: ReadonlySet<string>): string[] {
  return MODIFIERS.filter((m) => keys.has(m)).map((m) => MODIFIER_NAMES[m]);
}

// The shortcut text once the set holds a key that is no modifier, else null. With several such
// keys (only possible when they arrive together) the first one recorded counts.
export function shortcut_text(keys: ReadonlySet<string>): string | null {
  const key = [...keys].find((k) => !is_modifier(k));
  if (key === undefined) return null;
  return [...modifier_names(keys), display_key(key)].join('+');
}

// What the recorder shows while it records.
export function recording_label(keys: ReadonlySet<string>): string {
  const names = modifier_names(keys);
  return names.length > 0 ? `${names.join('+')}+…` : 'Press keys…';
}
