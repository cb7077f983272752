// The height the window needs to show the whole card: its content at its natural height, and the
// card's own borders and padding around it. React-free: the first script checks a kept view with it.

const FRAME_SIDES = ['borderTopWidth', 'borderBottomWidth', 'paddingTop', 'paddingBottom'] as const;

export function card_height(card: Element, content_height: number): number {
  const style = getComputedStyle(card);
  const frame = FRAME_SIDES.reduce((sum, side) => sum + (parseFloat(style[side]) || 0), 0);
  return Math.ceil(content_height + frame);
}
