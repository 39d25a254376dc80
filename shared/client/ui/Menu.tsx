// The keyboard of the frame's pop-up menus (account menu, document menu, task menu), one set of rules for all.
import { useEffect, useRef, type HTMLAttributes, type KeyboardEvent, type ReactNode, type RefObject } from 'react';

export type MenuKeyOutcome = { readonly focus: number } | 'close' | null;

/**
 * What a key does in a menu of `count` items while item `focused` holds the focus (-1: none of them):
 * the arrows go round, Home and End jump to the ends, Escape and Tab close the menu.
 */
export function menuKeyOutcome(key: string, focused: number, count: number): MenuKeyOutcome {
  if (key === 'Escape' || key === 'Tab') return 'close';
  if (count === 0) return null;
  switch (key) {
    case 'ArrowDown':
      return { focus: focused < 0 ? 0 : (focused + 1) % count };
    case 'ArrowUp':
      return { focus: focused < 0 ? count - 1 : (focused - 1 + count) % count };
    case 'Home':
      return { focus: 0 };
    case 'End':
      return { focus: count - 1 };
    default:
      return null;
  }
}

const ITEMS = '[role="menuitem"]:not(:disabled)';

/**
 * Keyboard for a menu while it is mounted: its first item takes the focus as it opens, and when it goes
 * away the focus returns to what held it before (the control that opened it) instead of falling to the
 * page. Returns the menu element's key handler; `close` is called for Escape and Tab.
 */
export function useMenuKeyboard(menu: RefObject<HTMLElement | null>, close: () => void) {
  const opener = useRef<HTMLElement | null>(null);

  useEffect(() => {
    const active = document.activeElement;
    // A second mount of the same opening (React's strict mode) finds the focus already inside.
    if (active instanceof HTMLElement && !menu.current?.contains(active)) opener.current = active;
    menu.current?.querySelector<HTMLElement>(ITEMS)?.focus();
    return () => {
      const back = opener.current;
      const lost = document.activeElement === null || document.activeElement === document.body;
      if (back?.isConnected && lost) back.focus();
    };
    // Once per opening: the menu's mount.
  }, []);

  return (event: KeyboardEvent<HTMLElement>) => {
    const items = [...event.currentTarget.querySelectorAll<HTMLElement>(ITEMS)];
    const outcome = menuKeyOutcome(event.key, items.indexOf(document.activeElement as HTMLElement), items.length);
    if (outcome === null) return;
    if (outcome === 'close') {
      // Tab leaves the menu by closing it; the focus goes back to the opener, never into the page behind.
      if (event.key === 'Tab') event.preventDefault();
      const back = opener.current;
      close();
      if (back?.isConnected) back.focus();
      return;
    }
    event.preventDefault();
    items[outcome.focus]?.focus();
  };
}

/** A pop-up menu box with the keyboard of `useMenuKeyboard`; `onClose` runs for Escape and Tab. */
export function Menu({
  ref,
  onClose,
  children,
  ...rest
}: { ref: RefObject<HTMLDivElement | null>; onClose: () => void; children: ReactNode } & Omit<HTMLAttributes<HTMLDivElement>, 'onKeyDown' | 'role'>) {
  const onKeyDown = useMenuKeyboard(ref, onClose);
  return (
    <div ref={ref} role="menu" onKeyDown={onKeyDown} {...rest}>
      {children}
    </div>
  );
}
