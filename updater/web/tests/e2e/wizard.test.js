// The whole page in Chromium against the real updater program. Bluetooth is a
// stub in the page; the hotspot probes are answered inside the browser.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  assertLoopbackOnly, deferred, openWizard, patient, runSeconds, startFirmwareServer, startProgram, until,
} from './harness.js';

const OTA_SERVICE = '4d1e8a52-93b7-4c06-b5f1-7e2a9c310000';
const CREDENTIALS_COMMAND = [1, 1, 1, 2, 19, 1, 0, 0];
const CANCEL_COMMAND = [1, 1, 1, 2, 20, 1, 0, 0];
const FLASH_OK = { message: 'Flash successful! The device is now rebooting.', status: 'success' };
const CONNECT_HINT = 'Please ensure your glasses are in pairing mode and no other devices are connected.';

// A fresh program for every page, so that one test's backend state (or a
// crash) never carries over into the next.
let program;
let firmware;

before(async () => {
  assertLoopbackOnly();
  firmware = await startFirmwareServer();
});

after(async () => {
  await firmware?.close();
});

async function withWizard(options, body) {
  program = await startProgram();
  let w;
  try {
    w = await openWizard(options);
    await body(w);
    assert.deepEqual(w.strayRequests, [], 'requests that would have left loopback');
  } catch (error) {
    error.message += `\n--- page console ---\n${w?.consoleLines.join('\n')}\n--- program ---\n${program.output.join('')}`;
    throw error;
  } finally {
    await w?.close();
    await program.stop();
  }
}

const text = (scope, value) => scope.getByText(value, { exact: true });
const see = (scope, value, timeout = 10000) => text(scope, value).first().waitFor({ timeout: patient(timeout) });
const gone = (scope, value) => text(scope, value).first().waitFor({ state: 'detached', timeout: patient(10000) });
const button = (scope, name) => scope.getByRole('button', { name, exact: true });

async function downloadAndPair(w) {
  const { page } = w;
  await page.getByLabel('Firmware URL').fill(firmware.url);
  await button(w.step(0), 'Download').click();
  await see(w.step(1), 'I have Paired My Device', 15000);
  await button(w.step(1), 'I have Paired My Device').click();
  await button(w.step(2), 'Find and Connect to Glasses').waitFor();
}

async function connectGlasses(w, name) {
  await button(w.step(2), 'Find and Connect to Glasses').click();
  await see(w.step(2), 'Connection successful. Initializing services...');
  await w.page.clock.runFor(3000);
  await see(w.step(2), 'Ready to proceed. Click Begin Upgrade.');
  await see(w.step(2), name);
}

const record = (w) => w.stub(() => window.__glasses.record);
const countdown = (w, seconds) => see(w.step(4), `${seconds}s`);
const progressValue = (w) => w.step(4).getByRole('progressbar').first().getAttribute('aria-valuenow');

async function activeStepIs(w, title) {
  await until(async () => (await w.page.locator('.MuiStepLabel-label.Mui-active').allInnerTexts()).join() === title,
    { what: `step "${title}"` });
}

// The page's clock runs on while the request travels to the browser: on a loaded
// machine a target 50 ms ahead can already lie in the past, so aim further then.
async function pauseClock(page) {
  for (let margin = 50; ; margin *= 4) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + margin);
      return;
    } catch (error) {
      if (margin >= 3200 || !/fast-forward to the past/.test(String(error))) throw error;
    }
  }
}

describe('updater page', () => {
  test('a whole update, from the download to "Update complete!" and Start Over', async () => {
    const flash = { bodies: [], answer: deferred() };
    await withWizard({
      bluetooth: {
        devices: [{ name: 'Phone-1' }, { name: 'Zyrel Lux7-0042' }],
        answers: ['OTA:{"ssid0":"KX9-HOTSPOT","pwd":"pa55 word","http0":"http://192.168.4.1:80/ota/upload?v=2"}\u0000\u0000'],
      },
      // Nothing answers in the first cycle; the secondary address answers in the second.
      hotspot: (host, attempt) => (host === '192.168.0.1' && attempt >= 2 ? 'answer' : 'refuse'),
      api: async (name, route, request) => {
        if (name !== 'flash_device') return false;
        flash.bodies.push(request.postDataJSON());
        await flash.answer.promise;
        await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(FLASH_OK) });
        return true;
      },
    }, async (w) => {
      const { page } = w;
      assert.equal(await page.title(), 'KALO Firmware Updater');
      // The program starts the opener after it serves, so under load the page can load first.
      await until(() => program.openerCalls().includes('http://localhost:8085'), { what: 'the program opening the page' });
      assert.equal(await page.getByLabel('Firmware URL').inputValue(),
        'https://firmware.kalo.example/share/builds/bes/89-bes_packaged.bin');

      await downloadAndPair(w);
      assert.ok(firmware.requests.includes('/firmware/89-test.bin'), 'the program fetched the typed URL');

      await connectGlasses(w, 'Zyrel Lux7-0042');
      assert.deepEqual((await record(w)).requestOptions, [{
        filters: [{ namePrefix: 'GLASSES-' }, { namePrefix: 'Zyrel Lux7-' }],
        optionalServices: [OTA_SERVICE],
      }]);

      await button(w.step(2), 'Begin Upgrade').click();
      await see(w.step(2), 'Requesting WiFi credentials from glasses...');
      assert.deepEqual((await record(w)).writes, []);
      await page.clock.runFor(1000);
      await see(w.step(3), 'KX9-HOTSPOT');
      await see(w.step(3), 'pa55 word');
      await see(w.step(3), 'Waiting for connection...');
      assert.deepEqual((await record(w)).writes, [CREDENTIALS_COMMAND]);
      if (process.env.KALO_WEB_SCREENSHOT) {
        await page.waitForTimeout(800); // let the step transition settle
        await page.screenshot({ path: process.env.KALO_WEB_SCREENSHOT });
      }
      await page.clock.runFor(1000);
      assert.equal((await record(w)).stopNotifications, 1);

      await button(w.step(4), 'Flash Firmware').waitFor({ timeout: patient(15000) });
      // Each cycle asks the primary address, then the secondary. The page's clock also
      // runs in real time, so on a loaded machine a probe whose answer is slow to come
      // back outlasts its time-out and counts as unanswered: one more cycle then.
      const cycles = [];
      for (let i = 0; i < w.probes.length; i += 2) cycles.push(w.probes.slice(i, i + 2));
      assert.ok(cycles.length >= 2, `at least two poll cycles: ${w.probes}`);
      assert.deepEqual(cycles, cycles.map(() => ['192.168.4.1', '192.168.0.1']));
      assert.ok(w.consoleLines.includes('log: Polling for glasses WiFi (tried 192.168.4.1 and 192.168.0.1)...'));

      await pauseClock(page);
      await button(w.step(4), 'Flash Firmware').click();
      await see(w.step(4), 'Sending Firmware');
      await countdown(w, 105);
      assert.equal(await progressValue(w), '0');
      await until(() => flash.bodies.length === 1, { what: 'the flash request' });
      // The poll's answer replaced the address from the notification; the path stayed.
      assert.deepEqual(flash.bodies[0], { ip: '192.168.0.1', endpoint: '/ota/upload' });

      await runSeconds(page, 3);
      await countdown(w, 102);
      flash.answer.resolve();
      await see(w.step(4), 'Decompressing Update');
      await see(w.step(4), 'Firmware sent to glasses. Decompressing update...');

      await w.stub(() => window.__glasses.dropLink());
      await see(w.step(4), 'Installing Update');
      await see(w.step(4), 'Applying update...');
      await countdown(w, 195);
      await gone(w.step(4), 'Decompressing Update');

      await runSeconds(page, 194);
      await countdown(w, 1);
      assert.equal(await text(w.step(4), 'Update complete! Your glasses have been successfully updated.').count(), 0);
      await runSeconds(page, 1);
      await see(w.step(4), 'Update complete! Your glasses have been successfully updated.');

      await button(w.step(4), 'Start Over').click();
      await see(w.step(0), 'Download complete! Firmware is ready.');
      assert.equal(await page.getByLabel('Firmware URL').inputValue(), firmware.url);
    });
  });

  test('a failed flash offers Retry; Back keeps the error, Retry clears it; a later link drop returns to step 2', async () => {
    const flashReplies = [];
    await withWizard({
      bluetooth: { devices: [{ name: 'GLASSES-1234' }], answers: ['{"ssid0":"KX9","pwd":"pw"}'] },
      hotspot: (host) => (host === '192.168.4.1' ? 'answer' : 'refuse'),
    }, async (w) => {
      const { page } = w;
      page.on('response', async (response) => {
        if (response.url().endsWith('/api/flash_device')) flashReplies.push(await response.json());
      });
      await downloadAndPair(w);
      await connectGlasses(w, 'GLASSES-1234');
      await button(w.step(2), 'Begin Upgrade').click();
      await page.clock.runFor(1000);
      await button(w.step(4), 'Flash Firmware').waitFor({ timeout: patient(15000) });

      // The real program tries the glasses' address; inside the loopback-only
      // namespace that fails at once.
      await button(w.step(4), 'Flash Firmware').click();
      await button(w.step(4), 'Retry').waitFor({ timeout: patient(30000) });
      await until(() => flashReplies.length === 1, { what: 'the flash reply' });
      assert.equal(flashReplies[0].status, 'error');
      assert.match(flashReplies[0].message, /\S/);
      const failure = `Error: ${flashReplies[0].message}. Please check your connection and try again.`;
      await see(w.step(4), failure);
      assert.equal(await button(w.step(4), 'Flash Firmware').count(), 0);
      assert.equal(await text(w.step(4), 'Sending Firmware').count(), 0);

      let probes = w.probes.length;
      await button(w.step(4), 'Back').click();
      await until(() => w.probes.length > probes, { what: 'a fresh poll after Back' });
      await activeStepIs(w, 'Flash Firmware & Finish');
      await see(w.step(4), failure, 15000);
      await button(w.step(4), 'Retry').waitFor();

      probes = w.probes.length;
      await button(w.step(4), 'Retry').click();
      await until(() => w.probes.length > probes, { what: 'a fresh poll after Retry' });
      await activeStepIs(w, 'Flash Firmware & Finish');
      await button(w.step(4), 'Flash Firmware').waitFor({ timeout: patient(15000) });
      assert.equal(await text(w.step(4), failure).count(), 0);

      await w.stub(() => window.__glasses.dropLink());
      await see(w.step(2), 'Device disconnected.');
      await button(w.step(2), 'Find and Connect to Glasses').waitFor();
    });
  });

  test('a flash that fails after the link dropped stops the install count and reports no success', async () => {
    const flash = { answer: deferred() };
    const failure = { message: 'Failed to send firmware: Broken pipe (os error 32)', status: 'error' };
    await withWizard({
      bluetooth: { devices: [{ name: 'GLASSES-77' }], answers: ['{"ssid0":"KX9","pwd":"pw","http0":"http://192.168.4.1/update"}'] },
      hotspot: (host) => (host === '192.168.4.1' ? 'answer' : 'refuse'),
      api: async (name, route) => {
        if (name !== 'flash_device') return false;
        await flash.answer.promise;
        await route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify(failure) });
        return true;
      },
    }, async (w) => {
      const { page } = w;
      await downloadAndPair(w);
      await connectGlasses(w, 'GLASSES-77');
      await button(w.step(2), 'Begin Upgrade').click();
      await page.clock.runFor(1000);
      await button(w.step(4), 'Flash Firmware').waitFor({ timeout: patient(15000) });

      await pauseClock(page);
      await button(w.step(4), 'Flash Firmware').click();
      await countdown(w, 105);
      await runSeconds(page, 105);
      // The count ran out while the request still runs: full bar, still sending.
      await countdown(w, 0);
      assert.equal(await progressValue(w), '100');
      await see(w.step(4), 'Sending Firmware');

      await w.stub(() => window.__glasses.dropLink());
      await see(w.step(4), 'Applying update...');
      await countdown(w, 195);
      await runSeconds(page, 5);
      await countdown(w, 190);

      flash.answer.resolve();
      await see(w.step(4), `Error: ${failure.message}. Please check your connection and try again.`);
      await button(w.step(4), 'Retry').waitFor();
      await gone(w.step(4), 'Installing Update');

      await runSeconds(page, 200);
      assert.equal(await text(w.step(4), 'Update complete! Your glasses have been successfully updated.').count(), 0);
      await button(w.step(4), 'Retry').waitFor();
    });
  });

  test('the install count waits for the flash outcome before it reports completion', async () => {
    const flash = { answer: deferred() };
    await withWizard({
      bluetooth: { devices: [{ name: 'GLASSES-78' }], answers: ['{"ssid0":"KX9","pwd":"pw"}'] },
      hotspot: (host) => (host === '192.168.4.1' ? 'answer' : 'refuse'),
      api: async (name, route) => {
        if (name !== 'flash_device') return false;
        await flash.answer.promise;
        await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(FLASH_OK) });
        return true;
      },
    }, async (w) => {
      const { page } = w;
      await downloadAndPair(w);
      await connectGlasses(w, 'GLASSES-78');
      await button(w.step(2), 'Begin Upgrade').click();
      await page.clock.runFor(1000);
      await button(w.step(4), 'Flash Firmware').waitFor({ timeout: patient(15000) });

      await pauseClock(page);
      await button(w.step(4), 'Flash Firmware').click();
      // A drop right after the press counts as a drop during the flash.
      await w.stub(() => window.__glasses.dropLink());
      await countdown(w, 195);
      await runSeconds(page, 195);
      await countdown(w, 0);
      assert.equal(await text(w.step(4), 'Update complete! Your glasses have been successfully updated.').count(), 0);

      flash.answer.resolve();
      await see(w.step(4), 'Update complete! Your glasses have been successfully updated.');
      await button(w.step(4), 'Start Over').waitFor();
    });
  });

  test('Bluetooth connection errors show the error and the troubleshooting tips', async () => {
    const cases = [
      { devices: [{ name: 'Phone-1' }], message: 'User cancelled the requestDevice() chooser.', connects: 0 },
      { devices: [{ name: 'GLASSES-9', connectError: 'Connection attempt failed.' }], message: 'Connection attempt failed.', connects: 1 },
      { devices: [{ name: 'GLASSES-8', noGatt: true }], message: 'GATT server not available on this device.', connects: 0 },
    ];
    for (const c of cases) {
      await withWizard({ bluetooth: { devices: c.devices } }, async (w) => {
        await downloadAndPair(w);
        await button(w.step(2), 'Find and Connect to Glasses').click();
        await see(w.step(2), `Connection Error: ${c.message}. ${CONNECT_HINT}`);
        await see(w.step(2), 'Troubleshooting Tips');
        await see(w.step(2), "Go to Settings > Bluetooth & devices, find your glasses, click the three dots, and select 'Remove device'.");
        assert.equal(await button(w.step(2), 'Find and Connect to Glasses').isEnabled(), true);
        assert.equal(await button(w.step(2), 'Back').isEnabled(), true);
        assert.equal((await record(w)).connects, c.connects);
        assert.ok(w.consoleLines.some((line) => line.startsWith('error: Bluetooth connection error:')));
      });
    }
  });

  test('notifications that cannot be parsed are reported or ignored, and a later good one is taken', async () => {
    await withWizard({
      bluetooth: { devices: [{ name: 'GLASSES-5' }] },
      hotspot: () => 'hang',
    }, async (w) => {
      const { page } = w;
      await downloadAndPair(w);
      await connectGlasses(w, 'GLASSES-5');
      await button(w.step(2), 'Begin Upgrade').click();
      await page.clock.runFor(1000);
      await see(w.step(2), 'Requesting WiFi credentials from glasses...');

      const notify = (value) => w.stub((t) => window.__glasses.notify(t), value);
      await notify('"ssid0":"KX9-PART"');
      await see(w.step(2), 'Requesting WiFi credentials from glasses...');

      await notify('{"ssid0":"KX9","http0":"192.168.4.1/update"}');
      await see(w.step(2), 'Failed to parse WiFi credentials from device.');
      await button(w.step(2), 'Begin Upgrade').waitFor();

      await notify('{"ssid0":"KX9-OK"}');
      await see(w.step(3), 'KX9-OK');
      await see(w.step(3), 'Waiting for connection...');
      // A probe that never answers is given up after one second.
      await page.clock.runFor(1000);
      await until(() => w.probes.length >= 2, { what: 'the second probe' });
      assert.deepEqual(w.probes.slice(0, 2), ['192.168.4.1', '192.168.0.1']);
    });
  });

  test('a dropped or forgotten link cancels its pending timers and listeners', async () => {
    await withWizard({
      bluetooth: {
        devices: [{ name: 'GLASSES-1' }, { name: 'GLASSES-2' }],
        pickInOrder: true,
        answers: ['{"ssid0":"KX9","pwd":""}'],
      },
      hotspot: () => 'refuse',
    }, async (w) => {
      const { page } = w;
      await downloadAndPair(w);
      // A drop within the 3,000 ms settle time: no "ready" for a lost link.
      await button(w.step(2), 'Find and Connect to Glasses').click();
      await see(w.step(2), 'Connection successful. Initializing services...');
      await w.stub(() => window.__glasses.dropLink());
      await see(w.step(2), 'Device disconnected.');
      await page.clock.runFor(3000);
      await page.waitForTimeout(200);
      assert.equal(await text(w.step(2), 'Ready to proceed. Click Begin Upgrade.').count(), 0);
      assert.equal(await button(w.step(2), 'Begin Upgrade').count(), 0);
      assert.equal(await w.step(2).getByText('Connected to:').count(), 0);

      // A drop within the 1,000 ms before the credentials request: nothing is written.
      await connectGlasses(w, 'GLASSES-2');
      await button(w.step(2), 'Begin Upgrade').click();
      await see(w.step(2), 'Requesting WiFi credentials from glasses...');
      await w.stub(() => window.__glasses.dropLink());
      await see(w.step(2), 'Device disconnected.');
      await page.clock.runFor(1000);
      await page.waitForTimeout(200);
      assert.deepEqual((await record(w)).writes, []);

      // A device that was forgotten no longer resets the one chosen after it.
      await connectGlasses(w, 'GLASSES-1');
      await w.stub(() => window.__glasses.dropDevice(1));
      await page.waitForTimeout(200);
      await see(w.step(2), 'Ready to proceed. Click Begin Upgrade.');
      await button(w.step(2), 'Begin Upgrade').waitFor();
    });
  });

  test('a link drop outside a flash returns to step 2 and stops the hotspot poll; Cancel OTA returns there too', async () => {
    await withWizard({
      bluetooth: { devices: [{ name: 'GLASSES-42' }], answers: ['{"ssid0":"KX9","pwd":""}'] },
      hotspot: () => 'refuse',
    }, async (w) => {
      const { page } = w;
      await downloadAndPair(w);
      await connectGlasses(w, 'GLASSES-42');
      await w.stub(() => window.__glasses.dropLink());
      await see(w.step(2), 'Device disconnected.');
      await button(w.step(2), 'Find and Connect to Glasses').waitFor();
      assert.equal(await button(w.step(2), 'Begin Upgrade').count(), 0);

      await connectGlasses(w, 'GLASSES-42');
      await button(w.step(2), 'Begin Upgrade').click();
      await page.clock.runFor(1000);
      await see(w.step(3), 'Waiting for connection...');
      await until(() => w.probes.length >= 4, { what: 'two poll cycles' });

      await w.stub(() => window.__glasses.dropLink());
      await see(w.step(2), 'Device disconnected.');
      const probesAtDrop = w.probes.length;
      await page.clock.runFor(5000);
      assert.ok(w.probes.length <= probesAtDrop + 1, 'at most the probe in flight ends; no new cycle');

      await connectGlasses(w, 'GLASSES-42');
      await button(w.step(2), 'Begin Upgrade').click();
      await page.clock.runFor(1000);
      await button(w.step(3), 'Cancel OTA').click();
      await see(w.step(2), 'OTA process cancelled successfully. Please restart the process.');
      const writes = (await record(w)).writes;
      assert.deepEqual(writes.at(-1), CANCEL_COMMAND);
    });
  });

  test('the page tells when Web Bluetooth or the adapter is missing', async () => {
    await withWizard({ bluetooth: { bluetooth: 'absent' } }, async (w) => {
      await see(w.page, 'Browser Not Supported');
      await see(w.page, 'Google Chrome');
      assert.match(await w.page.getByRole('alert').innerText(),
        /This application requires Web Bluetooth, which is not available in your current browser\. For the best experience, please use a desktop version of Google Chrome, Microsoft Edge, or Opera\./);
      assert.equal(await w.page.locator('.MuiStepper-root').count(), 0);
    });
    await withWizard({ bluetooth: { availability: false } }, async (w) => {
      await see(w.page, 'Bluetooth is not available. Please ensure your device has a Bluetooth adapter and it is enabled.');
      // The wizard stays usable below that alert; step 0's own failures keep it open.
      const sent = [];
      w.page.on('request', (request) => { if (request.url().includes('/api/')) sent.push(request.url()); });
      await w.page.getByLabel('Firmware URL').fill('');
      await button(w.step(0), 'Download').click();
      await see(w.step(0), 'Please enter a firmware URL.');
      assert.deepEqual(sent, []);
      await w.page.getByLabel('Firmware URL').fill('http://127.0.0.1:1/none.bin');
      await button(w.step(0), 'Download').click();
      const slot = w.step(0).locator('.MuiAlert-message');
      await until(async () => /^Error: Failed to request firmware: \S/.test(await slot.innerText()), { timeout: 15000, what: 'the download error' });
      assert.equal(await button(w.step(0), 'Download').isEnabled(), true);
      await activeStepIs(w, 'Download Firmware');
    });
  });
});
