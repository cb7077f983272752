// The sign-up form's fixed texts and its validation. Lengths are counted in UTF-16 code units,
// as String.length counts them (zod's own length checks count code points, so they are not used).

// zod's functional form: the page's script carries the checks it uses, not every schema method
// (it is parsed, and its modules run, on the way to the first paint).
import * as z from 'zod/mini';

// The page runs under a policy without eval: keep zod from compiling its parsers (and from the
// probe for eval that it makes otherwise).
z.config({ jitless: true });

export const SIGNUP_INTRO =
  'Get product updates and help from Brackenfold. Optional. We email you only about Vigilwright and you can unsubscribe anytime.';
export const SIGNUP_CHECKBOX = 'Email me product updates and help about Vigilwright.';
export const SIGNUP_CONSENT_TEXT = `${SIGNUP_INTRO} ${SIGNUP_CHECKBOX}`;
export const SUPPORT_EMAIL = 'support@brackenfold.com';

// Local part: runs of A-Z a-z 0-9 _ ' + - joined by single dots; then "@"; then labels that start
// with a letter or digit, each followed by a dot; then two or more letters.
const EMAIL_SHAPE = /^[A-Za-z0-9_'+-]+(?:\.[A-Za-z0-9_'+-]+)*@(?:[A-Za-z0-9][A-Za-z0-9-]*\.)+[A-Za-z]{2,}$/;

export function is_valid_email(address: string): boolean {
  if (!EMAIL_SHAPE.test(address)) return false;
  const local = address.slice(0, address.lastIndexOf('@'));
  return !local.endsWith("'");
}

export const signup_schema = z.object({
  name: z.string().check(
    z.trim(),
    z.refine((name) => name.length > 0, { error: 'Enter your name.', abort: true }),
    z.refine((name) => name.length <= 100, { error: 'Use 100 characters or fewer.', abort: true }),
  ),
  email: z.string().check(
    z.trim(),
    // Too long: the format is then not looked at.
    z.refine((email) => email.length <= 254, { error: 'Use 254 characters or fewer.', abort: true }),
    z.refine(is_valid_email, { error: 'Enter a valid email address.', abort: true }),
  ),
  consent: z.boolean().check(z.refine((ticked) => ticked, { error: 'Tick the box to sign up.' })),
});

export type SignupInput = z.input<typeof signup_schema>;
export type SignupValues = z.output<typeof signup_schema>;

export type SignupErrors = Partial<Record<keyof SignupInput, string>>;
export type SignupCheck = { ok: true; values: SignupValues } | { ok: false; errors: SignupErrors };

// The parsed values, or one message per field: the first check that failed; a field without a
// problem is absent.
export function check_signup(input: SignupInput): SignupCheck {
  const result = signup_schema.safeParse(input);
  if (result.success) return { ok: true, values: result.data };
  const errors: SignupErrors = {};
  for (const issue of result.error.issues) {
    const field = issue.path[0] as keyof SignupInput;
    if (errors[field] === undefined) errors[field] = issue.message;
  }
  return { ok: false, errors };
}

export function signup_errors(input: SignupInput): SignupErrors {
  const check = check_signup(input);
  return check.ok ? {} : check.errors;
}
