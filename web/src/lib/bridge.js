// Minimal stand-in for the shell bridge; replaced by the real one, same exports.

export function inShell() {
  return typeof window !== 'undefined' && !!window.webkit?.messageHandlers?.kelvo;
}

export function invoke(command, args) {
  return Promise.reject('Not running inside Kelvo: ' + command);
}

export function listen(event, handler) {
  return Promise.resolve(() => {});
}

export function emit(event, payload) {
  return Promise.resolve();
}
