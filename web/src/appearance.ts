// The page's light or dark look. The host says which the desktop prefers (app_info's
// "appearance", then an "appearance" event for every change), since the web view's own
// prefers-color-scheme does not follow the desktop. The word goes on the document root's
// data-appearance attribute, which fixes the root's colour scheme; until the host says one, the
// stylesheet follows the system's preference as the browser reports it.

import type { Appearance } from './types';

export function apply_appearance(value: unknown): void {
  if (value === 'light' || value === 'dark') document.documentElement.dataset.appearance = value satisfies Appearance;
}
