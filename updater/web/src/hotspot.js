import { PROBE_TIMEOUT_MS } from './constants.js';

// Any HTTP answer counts: in no-cors mode the reply is opaque, so its status
// cannot be seen anyway. Never rejects.
export async function probeHotspot(address, {
  timeoutMs = PROBE_TIMEOUT_MS,
  fetchImpl = globalThis.fetch,
} = {}) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    await fetchImpl(`http://${address}`, { mode: 'no-cors', signal: controller.signal });
    return true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}
