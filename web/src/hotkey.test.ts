import { describe, expect, it } from 'vitest';
import { key_name, recording_label, shortcut_text } from './hotkey';

describe('key names from key codes', () => {
  it.each([
    ['ShiftLeft', 'shift'],
    ['ShiftRight', 'shift'],
    ['ControlLeft', 'ctrl'],
    ['ControlRight', 'ctrl'],
    ['AltLeft', 'alt'],
    ['AltRight', 'alt'],
    ['MetaLeft', 'meta'],
    ['MetaRight', 'meta'],
    ['OSLeft', 'meta'],
    ['OSRight', 'meta'],
    ['KeyK', 'k'],
    ['Digit7', '7'],
    ['Numpad7', '7'],
    ['NumpadAdd', 'add'],
    ['F5', 'f5'],
    ['Space', 'space'],
    ['ArrowUp', 'arrowup'],
    ['Backquote', 'backquote'],
    // Only the first of the three words goes.
    ['KeyKey', 'key'],
  ])('%s gives %s', (code, name) => expect(key_name(code)).toBe(name));
});

function record(...codes: string[]): Set<string> {
  return new Set(codes.map(key_name));
}

describe('shortcut text', () => {
  it.each([
    [['ControlLeft', 'AltLeft', 'KeyC'], 'Ctrl+Alt+C'],
    [['AltLeft', 'ControlRight', 'KeyC'], 'Ctrl+Alt+C'],
    [['MetaLeft', 'Space'], 'Super+Space'],
    [['ShiftLeft', 'Digit1'], 'Shift+1'],
    [['ShiftLeft', 'AltLeft', 'ControlLeft', 'MetaLeft', 'F5'], 'Super+Ctrl+Alt+Shift+F5'],
    [['ControlLeft', 'ArrowUp'], 'Ctrl+Arrowup'],
    [['KeyK'], 'K'],
  ])('%j gives %s', (codes, text) => expect(shortcut_text(record(...codes))).toBe(text));

  it('waits while only modifiers are held', () => {
    expect(shortcut_text(record('ShiftLeft'))).toBeNull();
    expect(shortcut_text(new Set())).toBeNull();
  });

  it('shows the held modifiers while recording', () => {
    expect(recording_label(new Set())).toBe('Press keys…');
    expect(recording_label(record('AltLeft', 'ControlLeft'))).toBe('Ctrl+Alt+…');
  });
});
