// The pages' side of the shell's command bridge.
//
// A call goes over the view's message channel as JSON text {cmd, args}; the
// shell answers {ok: value} or {err: text}. Shell operations are named
// "area:operation" ("window:hide"); the program's own commands are plain
// names ("check_nav"). Events from the shell arrive through the receiver
// this module installs; nothing else is put into the page's global scope.

const HANDLER = 'kelvo';
const RECEIVER = '__kelvo_bridge__';

function channel() {
  return typeof window !== 'undefined' ? window.webkit?.messageHandlers?.[HANDLER] : undefined;
}

export function inShell() {
  return !!channel();
}

// Resolves with the command's value; rejects with the error string.
export async function invoke(command, args = {}) {
  const ch = channel();
  if (!ch) throw 'Not running inside Kelvo: ' + command;
  let reply;
  try {
    reply = await ch.postMessage(JSON.stringify({ cmd: command, args: args ?? {} }));
  } catch (err) {
    throw String(err?.message ?? err);
  }
  let answer;
  try {
    answer = JSON.parse(reply);
  } catch {
    throw 'Invalid reply from the shell for ' + command;
  }
  if (answer && 'err' in answer) throw String(answer.err);
  return answer?.ok ?? null;
}

// event name -> { handlers: Set, ready: the shell's registration (a promise) }
const listeners = new Map();

function installReceiver() {
  if (typeof window === 'undefined' || window[RECEIVER]) return;
  // Not enumerable, so it stays out of the page's way.
  Object.defineProperty(window, RECEIVER, {
    configurable: true,
    value: Object.freeze({
      dispatch(event, payload) {
        for (const handler of [...(listeners.get(event)?.handlers ?? [])]) {
          try {
            handler({ event, payload });
          } catch (err) {
            console.error('Event handler failed:', err);
          }
        }
      },
    }),
  });
}

// Calls handler({event, payload}) for each event of that name sent to this
// window. Resolves, once the shell has registered the name, with the function
// that stops listening.
export async function listen(event, handler) {
  if (!inShell()) return () => {};
  installReceiver();
  let entry = listeners.get(event);
  if (!entry) {
    entry = { handlers: new Set(), ready: invoke('event:listen', { event }) };
    listeners.set(event, entry);
  }
  const own = (e) => handler(e);
  entry.handlers.add(own);
  // Listens started together wait for the one registration and share its outcome.
  try {
    await entry.ready;
  } catch (err) {
    entry.handlers.delete(own);
    if (listeners.get(event) === entry) listeners.delete(event);
    throw err;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    entry.handlers.delete(own);
    if (entry.handlers.size === 0 && listeners.get(event) === entry) {
      listeners.delete(event);
      invoke('event:unlisten', { event }).catch(() => {});
    }
  };
}

// Sends an event to every window that listens for it, this one included.
export async function emit(event, payload) {
  if (!inShell()) return;
  await invoke('event:emit', { event, payload: payload ?? null });
}

export async function emitTo(target, event, payload) {
  if (!inShell()) return;
  await invoke('event:emit_to', { target, event, payload: payload ?? null });
}

// The calling page's own window.
export const showWindow = () => invoke('window:show');
export const hideWindow = () => invoke('window:hide');
export const centerWindow = () => invoke('window:center');
export const focusWindow = () => invoke('window:set_focus');
export const setWindowSize = (width, height) => invoke('window:set_size', { width, height });

// Launch at login.
export const autostart = {
  enable: () => invoke('autostart:enable'),
  disable: () => invoke('autostart:disable'),
  isEnabled: () => invoke('autostart:is_enabled'),
};
