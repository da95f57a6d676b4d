import { BACKEND_API_BASE } from './constants.js';

// The shell injects its IPC bridge into its own web view only; an ordinary
// browser has none and goes over HTTP instead.
export function shellBridge(win = globalThis.window) {
  const bridge = win?.__KALO_IPC__;
  return bridge && typeof bridge.invoke === 'function' ? bridge : null;
}

function failureText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason.message === 'string') return reason.message;
  return String(reason);
}

// Resolves with the reply's `message`; rejects with an Error whose message is
// the failure text the callers show after "Error: ".
export async function callBackend(command, args, {
  bridge = shellBridge(),
  apiBase = BACKEND_API_BASE,
  fetchImpl = globalThis.fetch,
} = {}) {
  if (bridge) {
    try {
      return await bridge.invoke(command, args);
    } catch (reason) {
      throw new Error(failureText(reason));
    }
  }

  let reply;
  try {
    const response = await fetchImpl(apiBase + command, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    // The status code is not looked at: 200 and 500 both carry an ApiReply.
    reply = await response.json();
  } catch (reason) {
    throw new Error(failureText(reason));
  }

  const isObject = reply !== null && typeof reply === 'object';
  if (isObject && reply.status === 'success') return reply.message;
  const message = isObject ? reply.message : undefined;
  throw new Error(message === undefined || message === null ? '' : failureText(message));
}
