// The one module that talks to the host.
//
// Page to host: window.webkit.messageHandlers.host.postMessage({cmd, args}) is a WebKitGTK script
// message handler with reply. Its promise resolves with the command's reply as a JavaScript value
// (the host builds it from the reply's JSON) and rejects with the error text; WebKit hands a
// rejection over as an Error whose message is that text, which invoke() turns back into the
// plain text so that callers only ever see a string.
//
// Host to page: the host calls window.__vigilwright_event(name, payload) with the payload as a
// JSON argument. The host only delivers events the page subscribed to with
// "plugin:event|listen" (its permission table decides), and the page hands each delivery to
// the handlers registered for that name.

export type Unlisten = () => void;
type Handler = (payload: unknown) => void;

interface HostHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { host?: HostHandler } };
    __vigilwright_event?: (name: string, payload: unknown) => void;
  }
}

function host_handler(): HostHandler | undefined {
  return window.webkit?.messageHandlers?.host;
}

// The rejection as the page should show it: WebKit's Error (or DOMException) carries the host's
// text as its message; anything that is not text stays as it is for the caller to judge.
function rejection_value(reason: unknown): unknown {
  if (typeof reason === 'string') return reason;
  if (reason !== null && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
    return (reason as { message: string }).message;
  }
  return reason;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const host = host_handler();
  if (!host) return Promise.reject('Vigilwright host is unavailable.');
  let reply: Promise<unknown>;
  try {
    reply = Promise.resolve(host.postMessage({ cmd, args }));
  } catch (error) {
    return Promise.reject(rejection_value(error));
  }
  return reply.then(
    (value) => value as T,
    (reason: unknown) => Promise.reject(rejection_value(reason)),
  );
}

const handlers = new Map<string, Set<Handler>>();

function deliver(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (error) {
      // One failing handler must not keep the event from the others.
      console.error(error);
    }
  }
}

if (typeof window !== 'undefined') window.__vigilwright_event = deliver;

// Subscribes to an event. The handler is registered at once, so an event that the host sends
// while the subscription call is still on its way is not lost. The returned promise gives the
// function that ends the subscription; it rejects when the host refuses the subscription.
export function listen(event: string, handler: Handler): Promise<Unlisten> {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  const entry: Handler = (payload) => handler(payload);
  set.add(entry);
  const drop = () => {
    const current = handlers.get(event);
    current?.delete(entry);
    if (current && current.size === 0) handlers.delete(event);
  };
  return invoke<unknown>('plugin:event|listen', { event, target: { kind: 'Any' } }).then(
    (event_id) => {
      let done = false;
      return () => {
        if (done) return;
        done = true;
        drop();
        invoke('plugin:event|unlisten', { event, eventId: event_id }).catch(() => {});
      };
    },
    (reason: unknown) => {
      drop();
      return Promise.reject(reason);
    },
  );
}

// Notification permission, as the notification plugin's page script decides it: the web view's
// own permission state when it has one, the plugin while it is still undecided.
export async function notification_permission_granted(): Promise<boolean> {
  const state = typeof Notification === 'undefined' ? 'default' : Notification.permission;
  if (state !== 'default') return state === 'granted';
  return (await invoke<unknown>('plugin:notification|is_permission_granted')) === true;
}

export function request_notification_permission(): Promise<unknown> {
  return invoke('plugin:notification|request_permission');
}
