// The sign-up form for product e-mails: shown on its own while the sign-up state is "ask"
// (first run), and from the settings on request.

import { useState } from 'react';
import { Button } from '@base-ui/react/button';
import { Input } from '@base-ui/react/input';
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { useForm, type FieldErrors, type Resolver } from 'react-hook-form';
import { sign_up_options, type SignUpVars } from './data';
import { error_text } from './error_line';
import { invoke } from './host';
import {
  SIGNUP_CHECKBOX,
  SIGNUP_CONSENT_TEXT,
  SIGNUP_INTRO,
  SUPPORT_EMAIL,
  check_signup,
  type SignupInput,
  type SignupValues,
} from './signup';
import type { Request, Status } from './types';
import { SettingSwitchRow, button, cn } from './ui';

interface Props {
  first_run: boolean;
  // The build installs and can verify updates: the first run offers the automatic setting.
  offers_updates: boolean;
  install_updates: boolean;
  send(request: Request): void;
  // Ends the settings-mode request to show the form.
  close(): void;
}

// The form's checks are the schema's: its parsed values, or its first message for each field.
const signup_resolver: Resolver<SignupInput, unknown, SignupValues> = (input) => {
  const check = check_signup(input);
  if (check.ok) return { values: check.values, errors: {} };
  const errors: FieldErrors<SignupInput> = {};
  for (const [field, message] of Object.entries(check.errors) as [keyof SignupInput, string][]) {
    errors[field] = { type: 'validate', message };
  }
  return { values: {}, errors };
};

export function SignUpForm({ first_run, offers_updates, install_updates, send, close }: Props) {
  const client = useQueryClient();
  const [form_error, set_form_error] = useState<string | null>(null);
  const sign_up = useMutation(sign_up_options(client, (vars: SignUpVars) => invoke<Status>('sign_up', { ...vars })));
  const {
    register,
    handleSubmit,
    formState: { errors },
  } = useForm<SignupInput, unknown, SignupValues>({
    resolver: signup_resolver,
    defaultValues: { name: '', email: '', consent: false },
    mode: 'onSubmit',
    reValidateMode: 'onChange',
    shouldFocusError: true,
  });

  const submit = handleSubmit((values) => {
    set_form_error(null);
    sign_up
      .mutateAsync({ name: values.name, email: values.email, consentText: SIGNUP_CONSENT_TEXT })
      .then(close, (reason: unknown) => set_form_error(error_text(reason)));
  });

  const dismiss = () => {
    close();
    if (first_run) send({ cmd: 'set', key: 'signup', value: 'skipped' });
  };

  const field = (invalid: boolean) => cn('field-input', invalid && 'field-input-invalid');

  return (
    <form aria-label="Product emails" noValidate className="signup" onSubmit={submit}>
      <p>{SIGNUP_INTRO}</p>
      <label className="field">
        <span className="field-label">Name</span>
        <Input
          type="text"
          autoComplete="name"
          className={field(!!errors.name)}
          aria-invalid={errors.name ? true : undefined}
          aria-describedby={errors.name ? 'signup-name-error' : undefined}
          {...register('name')}
        />
      </label>
      {errors.name && (
        <p id="signup-name-error" role="alert" className="field-error">
          {errors.name.message}
        </p>
      )}
      <label className="field">
        <span className="field-label">Email</span>
        <Input
          type="email"
          autoComplete="email"
          className={field(!!errors.email)}
          aria-invalid={errors.email ? true : undefined}
          aria-describedby={errors.email ? 'signup-email-error' : undefined}
          {...register('email')}
        />
      </label>
      {errors.email && (
        <p id="signup-email-error" role="alert" className="field-error">
          {errors.email.message}
        </p>
      )}
      <label className="consent">
        <input
          type="checkbox"
          className="consent-box"
          aria-invalid={errors.consent ? true : undefined}
          aria-describedby={errors.consent ? 'signup-consent-error' : undefined}
          {...register('consent')}
        />
        <span>{SIGNUP_CHECKBOX}</span>
      </label>
      {errors.consent && (
        <p id="signup-consent-error" role="alert" className="field-error">
          {errors.consent.message}
        </p>
      )}
      <p className="signup-note">
        Sent to Brackenfold on its own, never with usage counts. To delete it, write to {SUPPORT_EMAIL}.
      </p>
      {form_error !== null && (
        <p role="alert" className="field-error">
          {form_error}
        </p>
      )}
      <div className="card-actions">
        <Button type="button" className={button({ look: 'quiet' })} onClick={dismiss}>
          {first_run ? 'No thanks' : 'Cancel'}
        </Button>
        <Button type="submit" className={button({ look: 'primary' })} disabled={sign_up.isPending}>
          Sign up
        </Button>
      </div>
      {first_run && offers_updates && (
        <div className="signup-update">
          <SettingSwitchRow
            label="Install updates automatically"
            hint="Off: Vigilwright asks before installing a new version."
            checked={install_updates}
            onChange={(on) => send({ cmd: 'set', key: 'update', value: on ? 'on' : 'off' })}
          />
        </div>
      )}
    </form>
  );
}
