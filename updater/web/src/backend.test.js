import { describe, expect, it, vi } from 'vitest';
import { callBackend, shellBridge } from './backend.js';

const API = 'http://127.0.0.1:1/api/';

function replyWith(status, body) {
  return vi.fn(async () => new Response(body, { status, headers: { 'Content-Type': 'application/json' } }));
}

describe('callBackend over HTTP', () => {
  it('posts the arguments as JSON to the command path', async () => {
    const fetchImpl = replyWith(200, '{"message":"Download complete.","status":"success"}');
    const result = await callBackend('download_firmware', { firmwareUrl: 'http://127.0.0.1:9/fw.bin' }, { bridge: null, apiBase: API, fetchImpl });
    expect(result).toBe('Download complete.');
    expect(fetchImpl).toHaveBeenCalledTimes(1);
    const [url, init] = fetchImpl.mock.calls[0];
    expect(url).toBe(`${API}download_firmware`);
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json' });
    expect(JSON.parse(init.body)).toEqual({ firmwareUrl: 'http://127.0.0.1:9/fw.bin' });
  });

  it.each([
    ['error reply (500)', 500, '{"message":"No firmware has been downloaded.","status":"error"}', 'No firmware has been downloaded.'],
    ['status neither success nor error', 200, '{"message":"odd","status":"pending"}', 'odd'],
    ['status missing', 200, '{"message":"no status"}', 'no status'],
    ['message missing', 500, '{"status":"error"}', ''],
    ['success text under a 500 still succeeds', 500, '{"message":"fine","status":"success"}', null],
    ['JSON that is not an object', 200, '"success"', ''],
  ])('%s', async (_name, status, body, failure) => {
    const call = callBackend('flash_device', { ip: '127.0.0.2', endpoint: '/update' }, { bridge: null, apiBase: API, fetchImpl: replyWith(status, body) });
    if (failure === null) await expect(call).resolves.toBe('fine');
    else await expect(call).rejects.toThrow(new Error(failure));
  });

  it('fails with the parser\'s own text when the body is not JSON', async () => {
    const call = callBackend('flash_device', {}, { bridge: null, apiBase: API, fetchImpl: replyWith(400, 'Failed to parse the request body as JSON') });
    await expect(call).rejects.toThrow(/JSON/);
  });

  it('fails with the network error text when the request cannot be made', async () => {
    const fetchImpl = vi.fn(async () => { throw new TypeError('Failed to fetch'); });
    await expect(callBackend('download_firmware', {}, { bridge: null, apiBase: API, fetchImpl })).rejects.toThrow(new Error('Failed to fetch'));
  });
});

describe('callBackend through the shell bridge', () => {
  it('uses the bridge alone and passes its texts on unchanged', async () => {
    const fetchImpl = vi.fn();
    const bridge = { invoke: vi.fn(async (command) => (command === 'download_firmware' ? 'Download complete.' : Promise.reject('Failed to connect to device: refused'))) };
    await expect(callBackend('download_firmware', { firmwareUrl: 'u' }, { bridge, fetchImpl })).resolves.toBe('Download complete.');
    await expect(callBackend('flash_device', { ip: 'i', endpoint: 'e' }, { bridge, fetchImpl })).rejects.toThrow(new Error('Failed to connect to device: refused'));
    expect(bridge.invoke.mock.calls).toEqual([['download_firmware', { firmwareUrl: 'u' }], ['flash_device', { ip: 'i', endpoint: 'e' }]]);
    expect(fetchImpl).not.toHaveBeenCalled();
  });

  it('is found only when the window carries an invoke function', () => {
    const invoke = () => {};
    expect(shellBridge({ __KALO_IPC__: { invoke } })).toEqual({ invoke });
    expect(shellBridge({})).toBeNull();
    expect(shellBridge({ __KALO_IPC__: {} })).toBeNull();
    expect(shellBridge(undefined)).toBeNull();
  });
});
