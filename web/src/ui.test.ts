import { describe, expect, it } from 'vitest';
import { button, cn } from './ui';

describe('class names', () => {
  it('keeps our own class pairs together', () => {
    // Names that look like utility classes must not knock each other out.
    expect(cn('field-input', 'field-input-invalid')).toBe('field-input field-input-invalid');
    expect(cn('recorder', 'recorder-invalid')).toBe('recorder recorder-invalid');
    expect(cn(button({ look: 'chip' }), 'chip-infinity')).toBe('btn btn-chip chip-infinity');
    expect(cn('hero-value', false, 'hero-value-active')).toBe('hero-value hero-value-active');
  });

  it('a later button look replaces the earlier one', () => {
    expect(cn(button({ look: 'chip' }), 'btn-quiet')).toBe('btn btn-quiet');
    expect(button()).toBe('btn btn-quiet');
  });
});
