// Everything the page shows, sends or waits for that a peer or the user can
// notice sits here, so the wire protocol and the timings read in one place.

// Local backend of the updater program (the page is served from this origin).
export const BACKEND_API_BASE = 'http://localhost:8085/api/';

// Our own firmware host is not known to the page; a reserved name keeps an
// accidental press of "Download" from ever reaching a real server.
export const DEFAULT_FIRMWARE_URL = 'https://firmware.kalo.example/share/builds/bes/89-bes_packaged.bin';

// Glasses' Wi-Fi hotspot.
export const PRIMARY_HOTSPOT_IP = '192.168.4.1';
export const SECONDARY_HOTSPOT_IP = '192.168.0.1';
export const DEFAULT_UPDATE_ENDPOINT = '/update';

// Glasses' Bluetooth LE OTA service.
export const DEVICE_NAME_PREFIXES = ['GLASSES-', 'Zyrel Lux7-'];
export const OTA_SERVICE_UUID = '4d1e8a52-93b7-4c06-b5f1-7e2a9c310000';
export const OTA_NOTIFY_CHARACTERISTIC_UUID = '4d1e8a52-93b7-4c06-b5f1-7e2a9c310001';
export const OTA_WRITE_CHARACTERISTIC_UUID = '4d1e8a52-93b7-4c06-b5f1-7e2a9c310002';
export const GET_WIFI_CREDENTIALS_COMMAND = Object.freeze([1, 1, 1, 2, 19, 1, 0, 0]);
export const CANCEL_OTA_COMMAND = Object.freeze([1, 1, 1, 2, 20, 1, 0, 0]);

// Timers (milliseconds unless named in seconds).
export const CONNECT_SETTLE_MS = 3000;
export const CREDENTIALS_REQUEST_DELAY_MS = 1000;
export const STOP_NOTIFICATIONS_DELAY_MS = 1000;
export const PROBE_TIMEOUT_MS = 1000;
export const POLL_INTERVAL_MS = 1000;
export const COUNTDOWN_TICK_MS = 1000;
export const TRANSFER_COUNTDOWN_SECONDS = 105;
export const INSTALL_COUNTDOWN_SECONDS = 195;

export const STEP_TITLES = [
  'Download Firmware',
  'Pair with your Computer',
  'Connect to Device',
  'Connect to Glasses WiFi',
  'Flash Firmware & Finish',
];

export const WizardStep = Object.freeze({
  DownloadFirmware: 0,
  PairWithComputer: 1,
  ConnectToDevice: 2,
  ConnectToGlassesWifi: 3,
  FlashAndFinish: 4,
});

export const INITIAL_HOTSPOT_INFO = Object.freeze({
  ssid: '-',
  password: '-',
  ip: PRIMARY_HOTSPOT_IP,
  endpoint: DEFAULT_UPDATE_ENDPOINT,
});
