// React's scheduler runs its work as a task of its own: through setImmediate when the page has one,
// otherwise through a MessageChannel. In WebKit a MessageChannel is brokered by the network
// process, so every render of the page (one a second while a session counts down) would wake that
// process too. A timer stays inside the page's own process: the page defines setImmediate with one,
// before the scheduler looks (this module is imported ahead of React).

type Task = (...args: unknown[]) => void;
interface Scope {
  setImmediate?: unknown;
  setTimeout(task: () => void, delay: number): unknown;
}

export function install_timer_macrotask(scope: Scope = globalThis as unknown as Scope): void {
  if (typeof scope.setImmediate === 'function') return;
  scope.setImmediate = (task: Task, ...args: unknown[]) => scope.setTimeout(() => task(...args), 0);
}

install_timer_macrotask();
