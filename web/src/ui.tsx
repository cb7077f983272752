// Small building blocks: class-name helpers, the four button looks and the two switch sizes.

import { useId } from 'react';
import { Switch } from '@base-ui/react/switch';
import { clsx, type ClassValue } from 'clsx';
import { cva, type VariantProps } from 'class-variance-authority';
import { createTailwindMerge } from 'tailwind-merge';

// The merger knows our variant classes, so a look passed in later replaces the earlier one
// instead of both ending up on the element. It knows nothing else: the page's stylesheet is its
// own, not a utility framework's, and the framework's full table of class groups would only be
// built (at the first call, on the way to the first paint) to match names the page never uses.
const merge = createTailwindMerge(() => ({
  cacheSize: 500,
  theme: {},
  classGroups: {
    look: ['btn-chip', 'btn-quiet', 'btn-primary', 'btn-link'],
    'switch-size': ['switch-hero', 'switch-row'],
  },
  conflictingClassGroups: {},
  conflictingClassGroupModifiers: {},
  orderSensitiveModifiers: [],
}));

export function cn(...values: ClassValue[]): string {
  return merge(clsx(values));
}

export const button = cva('btn', {
  variants: {
    look: {
      chip: 'btn-chip',
      quiet: 'btn-quiet',
      primary: 'btn-primary',
      link: 'btn-link',
    },
  },
  defaultVariants: { look: 'quiet' },
});

export type ButtonLook = NonNullable<VariantProps<typeof button>['look']>;

const switch_track = cva('switch', {
  variants: { size: { hero: 'switch-hero', row: 'switch-row' } },
});

interface AppSwitchProps {
  size: 'hero' | 'row';
  checked: boolean;
  onChange(checked: boolean): void;
  label?: string;
  labelledBy?: string;
  describedBy?: string;
  className?: string;
}

// A switch that always shows the host's state: the click only asks, the next status moves it.
export function AppSwitch({ size, checked, onChange, label, labelledBy, describedBy, className }: AppSwitchProps) {
  return (
    <Switch.Root
      checked={checked}
      onCheckedChange={(next) => onChange(next)}
      aria-label={label}
      aria-labelledby={labelledBy}
      aria-describedby={describedBy}
      className={cn(switch_track({ size }), className)}
    >
      <Switch.Thumb className="switch-thumb" />
    </Switch.Root>
  );
}

// A setting: its label (and hint) tied to a small switch at the right.
export function SettingSwitchRow({
  label,
  hint,
  checked,
  onChange,
}: {
  label: string;
  hint?: string;
  checked: boolean;
  onChange(on: boolean): void;
}) {
  const id = useId();
  return (
    <label className="setting-row">
      <span className="setting-text">
        <span id={`${id}-label`}>{label}</span>
        {hint && (
          <span id={`${id}-hint`} className="setting-hint">
            {hint}
          </span>
        )}
      </span>
      <AppSwitch
        size="row"
        checked={checked}
        onChange={onChange}
        labelledBy={`${id}-label`}
        describedBy={hint ? `${id}-hint` : undefined}
      />
    </label>
  );
}
