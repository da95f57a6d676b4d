// Runs in the page before its own scripts (page.addInitScript): stands in for
// the browser's Web Bluetooth and for the glasses behind it. The test drives it
// through window.__glasses.
export function installBluetoothStub(config) {
  const OTA_SERVICE = '4d1e8a52-93b7-4c06-b5f1-7e2a9c310000';
  const NOTIFY = '4d1e8a52-93b7-4c06-b5f1-7e2a9c310001';
  const WRITE = '4d1e8a52-93b7-4c06-b5f1-7e2a9c310002';
  const CREDENTIALS_COMMAND = '1,1,1,2,19,1,0,0';

  if (config.bluetooth === 'absent') {
    delete Navigator.prototype.bluetooth;
    return;
  }

  const record = {
    requestOptions: [],
    connects: 0,
    writes: [],
    startNotifications: 0,
    stopNotifications: 0,
  };
  const domError = (name, message) => new DOMException(message, name);
  const encode = (text) => new TextEncoder().encode(text);

  class Characteristic extends EventTarget {
    constructor(uuid) {
      super();
      this.uuid = uuid;
      this.value = null;
    }

    async startNotifications() {
      record.startNotifications += 1;
      return this;
    }

    async stopNotifications() {
      record.stopNotifications += 1;
      return this;
    }

    async writeValue(data) {
      const bytes = Array.from(new Uint8Array(data.buffer ?? data, data.byteOffset ?? 0, data.byteLength));
      record.writes.push(bytes);
      if (config.writeError) throw domError('NetworkError', config.writeError);
      if (bytes.join(',') === CREDENTIALS_COMMAND) {
        for (const text of config.answers ?? []) setTimeout(() => glasses.notify(text), 0);
      }
    }
  }

  const notify = new Characteristic(NOTIFY);
  const write = new Characteristic(WRITE);
  const service = {
    uuid: OTA_SERVICE,
    async getCharacteristic(uuid) {
      if (uuid === NOTIFY) return notify;
      if (uuid === WRITE) return write;
      throw domError('NotFoundError', `No Characteristics matching UUID ${uuid} found in Service.`);
    },
  };

  class Device extends EventTarget {
    constructor(setup) {
      super();
      this.id = setup.name;
      this.name = setup.name;
      this.gatt = setup.noGatt ? undefined : {
        device: this,
        connected: false,
        connect: async () => {
          record.connects += 1;
          if (setup.connectError) throw domError('NetworkError', setup.connectError);
          this.gatt.connected = true;
          return this.gatt;
        },
        getPrimaryService: async (uuid) => {
          if (uuid === OTA_SERVICE && !setup.noOtaService) return service;
          throw domError('NotFoundError', `No Services matching UUID ${uuid} found in Device.`);
        },
        disconnect: () => {},
      };
    }
  }

  const devices = (config.devices ?? []).map((setup) => new Device(setup));
  let chosen = null;

  const glasses = {
    record,
    notify(text) {
      notify.value = new DataView(encode(text).buffer);
      notify.dispatchEvent(new Event('characteristicvaluechanged'));
    },
    dropLink() {
      if (chosen?.gatt) chosen.gatt.connected = false;
      chosen?.dispatchEvent(new Event('gattserverdisconnected'));
    },
    // The link of a device chosen earlier (by its index in config.devices) drops.
    dropDevice(index) {
      const device = devices[index];
      if (device?.gatt) device.gatt.connected = false;
      device?.dispatchEvent(new Event('gattserverdisconnected'));
    },
  };
  window.__glasses = glasses;

  const bluetooth = {
    async getAvailability() {
      if (config.availability === 'fails') throw domError('SecurityError', 'Bluetooth availability blocked.');
      return config.availability !== false;
    },
    async requestDevice(options) {
      record.requestOptions.push(JSON.parse(JSON.stringify(options)));
      const prefixes = (options.filters ?? []).map((filter) => filter.namePrefix);
      const matching = devices.filter((device) => prefixes.some((prefix) => device.name.startsWith(prefix)));
      // With pickInOrder, each request chooses the next matching device.
      chosen = (config.pickInOrder ? matching[(record.requestOptions.length - 1) % matching.length] : matching[0]) ?? null;
      if (!chosen) throw domError('NotFoundError', 'User cancelled the requestDevice() chooser.');
      return chosen;
    },
  };
  Object.defineProperty(Navigator.prototype, 'bluetooth', { configurable: true, get: () => bluetooth });
}
