// The page's light or dark look. The host says which the desktop prefers (app_info's
// "appearance", then an "appearance" event for every change), since the web view's own
// prefers-color-scheme does not follow the desktop; the look keys on the document root's
// data-appearance attribute. A host that says nothing (an older one, or a plain browser) leaves the
// choice to the media query.

import type { Appearance } from './types';

const root = () => document.documentElement;
let host_decides = false;
let media_followed = false;

function is_appearance(value: unknown): value is Appearance {
  return value === 'light' || value === 'dark';
}

// Takes the host's word, when it is one; before any word from the host, the media query decides.
export function apply_appearance(value: unknown): void {
  if (is_appearance(value)) {
    host_decides = true;
    root().dataset.appearance = value;
    return;
  }
  if (host_decides || media_followed) return;
  media_followed = true;
  const media = window.matchMedia('(prefers-color-scheme: dark)');
  const follow = () => {
    if (!host_decides) root().dataset.appearance = media.matches ? 'dark' : 'light';
  };
  follow();
  media.addEventListener('change', follow);
}
