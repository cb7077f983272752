import { describe, expect, it } from 'vitest';
import { SIGNUP_CONSENT_TEXT, signup_errors, signup_schema } from './signup';

const ok = { name: 'Ada', email: 'ada@example.com', consent: true };

describe('sign-up validation', () => {
  it.each<[string, Partial<typeof ok>, Record<string, string>]>([
    ['a valid form', {}, {}],
    ['empty everything', { name: '', email: '', consent: false }, {
      name: 'Enter your name.',
      email: 'Enter a valid email address.',
      consent: 'Tick the box to sign up.',
    }],
    ['a name of spaces only', { name: '   ' }, { name: 'Enter your name.' }],
    ['100 characters of name', { name: 'a'.repeat(100) }, {}],
    ['101 characters of name', { name: 'a'.repeat(101) }, { name: 'Use 100 characters or fewer.' }],
    // Each emoji is two UTF-16 code units: 50 of them are 100 units, 51 are too many.
    ['50 emoji', { name: '😀'.repeat(50) }, {}],
    ['51 emoji', { name: '😀'.repeat(51) }, { name: 'Use 100 characters or fewer.' }],
    ['surrounding spaces do not count', { name: `  ${'a'.repeat(100)}  ` }, {}],
    ['254 characters of address', { email: `${'a'.repeat(64)}@${'b'.repeat(185)}.com` }, {}],
    ['255 characters of address, only the length is reported', { email: `${'a'.repeat(250)}@b.co` }, { email: 'Use 254 characters or fewer.' }],
    ['255 characters of bad address, still only the length', { email: 'x'.repeat(255) }, { email: 'Use 254 characters or fewer.' }],
    ['unticked consent', { consent: false }, { consent: 'Tick the box to sign up.' }],
  ])('%s', (_name, patch, errors) => {
    expect(signup_errors({ ...ok, ...patch })).toEqual(errors);
  });

  it.each([
    ['ada@example.com', true],
    ['a.b_c+d-e\'f@example.co.uk', true],
    ['o\'neil@example.com', true],
    ['ada@example.io', true],
    ['ada@sub-domain.example.com', true],
    ['ADA@EXAMPLE.COM', true],
    ['1@2.ab', true],
    ['ada@example.c', false],
    ['ada..b@example.com', false],
    ['.ada@example.com', false],
    ['ada.@example.com', false],
    ['ada\'@example.com', false],
    ['ada@example', false],
    ['ada@-example.com', false],
    ['ada@.example.com', false],
    ['ada@example..com', false],
    ['ada@example.c0m', false],
    ['ada example@example.com', false],
    ['ada@exa_mple.com', false],
    ['ada@@example.com', false],
    ['adä@example.com', false],
    ['@example.com', false],
  ])('%s is %s', (email, valid) => {
    expect(signup_errors({ ...ok, email }).email === undefined).toBe(valid);
  });

  it('hands over the values without surrounding white space', () => {
    const parsed = signup_schema.parse({ name: '  Ada Lovelace  ', email: 'ada@example.com ', consent: true });
    expect(parsed).toEqual({ name: 'Ada Lovelace', email: 'ada@example.com', consent: true });
  });

  it('consent text is the introduction and the checkbox text', () => {
    expect(SIGNUP_CONSENT_TEXT).toBe(
      'Get product updates and help from Brackenfold. Optional. We email you only about Vigilwright and you can unsubscribe anytime. Email me product updates and help about Vigilwright.',
    );
  });
});
