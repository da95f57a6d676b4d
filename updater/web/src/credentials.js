import { DEFAULT_UPDATE_ENDPOINT, PRIMARY_HOTSPOT_IP } from './constants.js';

// Outcome of one notification of the OTA notify characteristic:
//   { kind: 'ignored' }            no "{" or no "}" — a fragment, nothing to say
//   { kind: 'invalid' }            an object was there but could not be used
//   { kind: 'accepted', info }     a complete HotspotInfo
const IGNORED = Object.freeze({ kind: 'ignored' });
const INVALID = Object.freeze({ kind: 'invalid' });

// Invalid UTF-8 becomes U+FFFD and a leading byte-order mark is dropped, which
// is exactly what a non-fatal TextDecoder does.
export function decodeNotificationText(value) {
  return new TextDecoder('utf-8').decode(value);
}

function textOrEmpty(value) {
  if (!value) return '';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

// The glasses name their upload address as a URL; the flash needs it split
// into a host (a port stays with it) and a path.
export function uploadAddressFromUrl(http0) {
  if (!http0) return { ip: PRIMARY_HOTSPOT_IP, endpoint: DEFAULT_UPDATE_ENDPOINT };
  if (typeof http0 !== 'string') return null;
  let endpoint;
  try {
    endpoint = new URL(http0).pathname;
  } catch {
    return null;
  }
  const withoutScheme = http0.replace(/https?:\/\//, '');
  const slash = withoutScheme.indexOf('/');
  const ip = slash === -1 ? withoutScheme : withoutScheme.slice(0, slash);
  return { ip, endpoint };
}

export function parseWifiCredentials(text) {
  const start = text.indexOf('{');
  const end = text.lastIndexOf('}');
  if (start === -1 || end === -1) return IGNORED;
  if (end < start) return INVALID;

  let object;
  try {
    object = JSON.parse(text.slice(start, end + 1));
  } catch {
    return INVALID;
  }

  const address = uploadAddressFromUrl(object.http0);
  if (!address) return INVALID;
  return {
    kind: 'accepted',
    info: {
      ssid: textOrEmpty(object.ssid0),
      password: textOrEmpty(object.pwd),
      ip: address.ip,
      endpoint: address.endpoint,
    },
  };
}
