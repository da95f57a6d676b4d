import { describe, expect, it } from 'vitest';
import { decodeNotificationText, parseWifiCredentials } from './credentials.js';

const bytes = (...parts) => new Uint8Array(parts.flatMap((p) => (typeof p === 'string' ? [...new TextEncoder().encode(p)] : p)));
const info = (ssid, password, ip, endpoint) => ({ kind: 'accepted', info: { ssid, password, ip, endpoint } });
const IGNORED = { kind: 'ignored' };
const INVALID = { kind: 'invalid' };

describe('credentials notification', () => {
  it.each([
    ['full object', '{"ssid0":"KX9-1","pwd":"secret","http0":"http://192.168.4.1/update"}',
      info('KX9-1', 'secret', '192.168.4.1', '/update')],
    ['unknown keys ignored', '{"ssid0":"n","pwd":"p","http0":"http://192.168.4.1/up","mac":"aa"}',
      info('n', 'p', '192.168.4.1', '/up')],
    ['no http0: defaults', '{"ssid0":"n","pwd":"p"}', info('n', 'p', '192.168.4.1', '/update')],
    ['empty-like http0 values take the defaults', '{"http0":0,"ssid0":null,"pwd":false}',
      info('', '', '192.168.4.1', '/update')],
    ['http0 "" takes the defaults', '{"http0":""}', info('', '', '192.168.4.1', '/update')],
    ['no ssid0/pwd give empty texts, not "-"', '{"http0":"http://10.0.0.9/x"}', info('', '', '10.0.0.9', '/x')],
    ['port stays with ip', '{"http0":"http://192.168.4.1:8080/ota/upload"}', info('', '', '192.168.4.1:8080', '/ota/upload')],
    ['https scheme removed', '{"http0":"https://192.168.4.1/u"}', info('', '', '192.168.4.1', '/u')],
    ['no path gives "/"', '{"http0":"http://192.168.4.1"}', info('', '', '192.168.4.1', '/')],
    ['query and fragment never reach endpoint', '{"http0":"http://192.168.4.1/up?a=1#f"}', info('', '', '192.168.4.1', '/up')],
    ['path percent-encoded as a URL parser gives it', '{"http0":"http://192.168.4.1/a b"}', info('', '', '192.168.4.1', '/a%20b')],
    ['host with query but no path', '{"http0":"http://192.168.4.1?x=/y"}', info('', '', '192.168.4.1?x=', '/')],
    ['first scheme match wherever it stands', '{"http0":"ftp://h/http://x/y"}', info('', '', 'ftp:', '/http://x/y')],
    ['upper-case scheme is not removed', '{"http0":"HTTP://192.168.4.1/u"}', info('', '', 'HTTP:', '/u')],
    ['text around the object is ignored', 'OK:{"ssid0":"n","pwd":"p"}\u0000\u0000', info('n', 'p', '192.168.4.1', '/update')],
    ['non-text ssid0 shown as JSON text', '{"ssid0":42,"pwd":"p"}', info('42', 'p', '192.168.4.1', '/update')],
    ['no "{"', '"ssid0":"n"}', IGNORED],
    ['no "}"', '{"ssid0":"n"', IGNORED],
    ['empty text', '', IGNORED],
    ['two objects', '{"ssid0":"a"}{"ssid0":"b"}', INVALID],
    ['"}" before "{"', '}{', INVALID],
    ['not JSON', '{ssid0: n}', INVALID],
    ['http0 without a scheme', '{"http0":"192.168.4.1/update"}', INVALID],
    ['http0 not text', '{"http0":["http://x/"]}', INVALID],
    ['http0 true is not text', '{"http0":true}', INVALID],
  ])('%s', (_name, text, expected) => {
    expect(parseWifiCredentials(text)).toEqual(expected);
  });

  it('decodes UTF-8, drops a leading BOM and replaces invalid bytes', () => {
    const text = decodeNotificationText(new DataView(bytes([0xef, 0xbb, 0xbf], '{"ssid0":"Brille-', [0xff], '"}').buffer));
    expect(text).toBe('{"ssid0":"Brille-\uFFFD"}');
    expect(parseWifiCredentials(text)).toEqual(info('Brille-\uFFFD', '', '192.168.4.1', '/update'));
  });
});
