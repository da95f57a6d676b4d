import { useCallback, useEffect, useRef, useState } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Container from '@mui/material/Container';
import Divider from '@mui/material/Divider';
import Paper from '@mui/material/Paper';
import Step from '@mui/material/Step';
import StepContent from '@mui/material/StepContent';
import StepLabel from '@mui/material/StepLabel';
import Stepper from '@mui/material/Stepper';
import Typography from '@mui/material/Typography';
import { callBackend } from './backend.js';
import {
  BluetoothIcon, CloudUploadIcon, DownloadIcon, UsbIcon, WifiIcon,
} from './components.jsx';
import {
  CANCEL_OTA_COMMAND,
  CONNECT_SETTLE_MS,
  COUNTDOWN_TICK_MS,
  CREDENTIALS_REQUEST_DELAY_MS,
  DEFAULT_FIRMWARE_URL,
  DEVICE_NAME_PREFIXES,
  GET_WIFI_CREDENTIALS_COMMAND,
  INITIAL_HOTSPOT_INFO,
  INSTALL_COUNTDOWN_SECONDS,
  OTA_NOTIFY_CHARACTERISTIC_UUID,
  OTA_SERVICE_UUID,
  OTA_WRITE_CHARACTERISTIC_UUID,
  POLL_INTERVAL_MS,
  PRIMARY_HOTSPOT_IP,
  SECONDARY_HOTSPOT_IP,
  STEP_TITLES,
  STOP_NOTIFICATIONS_DELAY_MS,
  TRANSFER_COUNTDOWN_SECONDS,
  WizardStep,
} from './constants.js';
import { decodeNotificationText, parseWifiCredentials } from './credentials.js';
import { probeHotspot } from './hotspot.js';
import { platformFromNavigator } from './platform.js';
import DownloadStep from './steps/DownloadStep.jsx';
import PairStep from './steps/PairStep.jsx';
import ConnectStep from './steps/ConnectStep.jsx';
import WifiStep from './steps/WifiStep.jsx';
import FlashStep from './steps/FlashStep.jsx';

const STEP_ICONS = [DownloadIcon, UsbIcon, BluetoothIcon, WifiIcon, CloudUploadIcon];

const info = (msg) => ({ msg, type: 'info' });
const success = (msg) => ({ msg, type: 'success' });
const error = (msg) => ({ msg, type: 'error' });

const failureMessage = (reason) => (reason && reason.message !== undefined ? reason.message : String(reason));

function Header({ subtitle }) {
  return (
    <Box sx={{ textAlign: 'center', mb: 2 }}>
      <img src="/logo.svg" alt="KALO Logo" style={{ width: '60px', marginBottom: '8px' }} />
      <Typography variant="h5" component="h1" gutterBottom>Firmware Updater</Typography>
      {subtitle && (
        <Typography variant="body2" color="text.secondary">
          Apply the latest software to your KALO KX9 glasses
        </Typography>
      )}
    </Box>
  );
}

function BrowserNotSupportedView() {
  return (
    <Container maxWidth="md" sx={{ my: 4 }}>
      <Paper sx={{ p: 4 }}>
        <Header subtitle={false} />
        <Divider sx={{ my: 3 }} />
        <Alert severity="error">
          <Typography variant="h6">Browser Not Supported</Typography>
          <Typography sx={{ mt: 1 }}>
            This application requires Web Bluetooth, which is not available in your current browser. For the best
            experience, please use a desktop version of <strong>Google Chrome</strong>, <strong>Microsoft Edge</strong>,
            or <strong>Opera</strong>.
          </Typography>
        </Alert>
      </Paper>
    </Container>
  );
}

export default function UpdaterWizard() {
  const [activeStep, setActiveStep] = useState(WizardStep.DownloadFirmware);
  const [bleStatus, setBleStatus] = useState(null);
  const [bluetoothError, setBluetoothError] = useState(null);
  const [bleDevice, setBleDevice] = useState(null);
  const [gattServer, setGattServer] = useState(null);
  const [writeCharacteristic, setWriteCharacteristic] = useState(null);
  const [glassesWifi, setGlassesWifi] = useState(INITIAL_HOTSPOT_INFO);
  const [hotspotReachable, setHotspotReachable] = useState(false);
  const [polling, setPolling] = useState(false);
  const [firmwareUrl, setFirmwareUrl] = useState(DEFAULT_FIRMWARE_URL);
  const [downloadStatus, setDownloadStatus] = useState(null);
  const [downloading, setDownloading] = useState(false);
  const [flashStatus, setFlashStatus] = useState(null);
  const [platform, setPlatform] = useState('other');
  const [showRetry, setShowRetry] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [transferCountdown, setTransferCountdown] = useState(0);
  const [bluetoothSupported, setBluetoothSupported] = useState(true);
  const [flashInProgress, setFlashInProgress] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [installCountdown, setInstallCountdown] = useState(0);
  const [finished, setFinished] = useState(false);
  const [showTroubleshooting, setShowTroubleshooting] = useState(false);
  const [sendingFirmware, setSendingFirmware] = useState(false);
  // Completion may be reported only once the glasses took the image: a link
  // drop alone says nothing about whether the upload got through.
  const [flashSucceeded, setFlashSucceeded] = useState(false);

  // The disconnect listener is registered once per device and outlives many
  // renders, so it reads the flash flag through this live mirror.
  const flashInProgressRef = useRef(flashInProgress);
  flashInProgressRef.current = flashInProgress;

  const isMac = platform === 'mac';

  // Start-up checks.
  useEffect(() => {
    const bluetooth = navigator.bluetooth;
    if (!bluetooth) setBluetoothSupported(false);
    setPlatform(platformFromNavigator(navigator.platform));
    if (!bluetooth) return undefined;
    let live = true;
    Promise.resolve()
      .then(() => bluetooth.getAvailability())
      .then((available) => {
        if (!live) return;
        setBluetoothError(available
          ? null
          : 'Bluetooth is not available. Please ensure your device has a Bluetooth adapter and it is enabled.');
      }, () => {
        if (live) setBluetoothError('Could not check Bluetooth availability. On Windows, ensure Location services are enabled.');
      });
    return () => { live = false; };
  }, []);

  // Hotspot polling while step 3 is open and nothing has answered yet.
  useEffect(() => {
    if (activeStep !== WizardStep.ConnectToGlassesWifi || hotspotReachable) return undefined;
    let cancelled = false;
    let timer = null;
    setPolling(true);

    const found = (address) => {
      setGlassesWifi((wifi) => ({ ...wifi, ip: address }));
      setHotspotReachable(true);
      setPolling(false);
      setActiveStep(WizardStep.FlashAndFinish);
    };

    const cycle = async () => {
      if (cancelled) return;
      if (await probeHotspot(PRIMARY_HOTSPOT_IP)) {
        if (!cancelled) found(PRIMARY_HOTSPOT_IP);
        return;
      }
      if (cancelled) return;
      if (await probeHotspot(SECONDARY_HOTSPOT_IP)) {
        if (!cancelled) found(SECONDARY_HOTSPOT_IP);
        return;
      }
      if (cancelled) return;
      console.log(`Polling for glasses WiFi (tried ${PRIMARY_HOTSPOT_IP} and ${SECONDARY_HOTSPOT_IP})...`);
      timer = setTimeout(cycle, POLL_INTERVAL_MS);
    };
    cycle();

    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [activeStep, hotspotReachable]);

  // Transfer tick.
  useEffect(() => {
    if (transferCountdown <= 0) return undefined;
    const timer = setTimeout(() => setTransferCountdown((n) => Math.max(0, n - 1)), COUNTDOWN_TICK_MS);
    return () => clearTimeout(timer);
  }, [transferCountdown]);

  // Install tick.
  useEffect(() => {
    if (installCountdown <= 0) return undefined;
    const timer = setTimeout(() => setInstallCountdown((n) => Math.max(0, n - 1)), COUNTDOWN_TICK_MS);
    return () => clearTimeout(timer);
  }, [installCountdown]);

  // Install end.
  useEffect(() => {
    if (installing && installCountdown === 0 && flashSucceeded) {
      setInstalling(false);
      setFinished(true);
      setFlashStatus(success('Update complete! Your glasses have been successfully updated.'));
    }
  }, [installCountdown, installing, flashSucceeded]);

  const onDownloadFirmware = async () => {
    if (!firmwareUrl) {
      setDownloadStatus(error('Please enter a firmware URL.'));
      return;
    }
    setDownloading(true);
    setDownloadStatus(info('Downloading and preparing firmware...'));
    try {
      await callBackend('download_firmware', { firmwareUrl });
      setDownloadStatus(success('Download complete! Firmware is ready.'));
      setActiveStep(WizardStep.PairWithComputer);
    } catch (reason) {
      setDownloadStatus(error(`Error: ${failureMessage(reason)}`));
    }
    setDownloading(false);
  };

  // The link's pending timers and the device whose drops we listen to: a
  // dropped or forgotten link must not come back as "ready" when a timer
  // fires, and a device that was forgotten must not reset a newer one.
  const settleTimerRef = useRef(null);
  const credentialsTimerRef = useRef(null);
  const listenedDeviceRef = useRef(null);

  const clearLinkTimers = useCallback(() => {
    clearTimeout(settleTimerRef.current);
    clearTimeout(credentialsTimerRef.current);
    settleTimerRef.current = null;
    credentialsTimerRef.current = null;
  }, []);

  const onDeviceDisconnected = useCallback(() => {
    clearLinkTimers();
    if (flashInProgressRef.current) {
      setInstalling(true);
      setFlashInProgress(false);
      setTransferCountdown(0);
      setFlashStatus(info('Applying update...'));
      setInstallCountdown(INSTALL_COUNTDOWN_SECONDS);
      return;
    }
    forgetListenedDevice();
    setBleDevice(null);
    setGattServer(null);
    setConnecting(false);
    setBleStatus(info('Device disconnected.'));
    setActiveStep(WizardStep.ConnectToDevice);
  }, []);

  // Only the device in use may report a dropped link.
  const onLinkDropped = useCallback((event) => {
    if (event?.target !== listenedDeviceRef.current) return;
    onDeviceDisconnected();
  }, [onDeviceDisconnected]);

  function forgetListenedDevice() {
    listenedDeviceRef.current?.removeEventListener('gattserverdisconnected', onLinkDroppedRef.current);
    listenedDeviceRef.current = null;
  }
  const onLinkDroppedRef = useRef(null);
  onLinkDroppedRef.current = onLinkDropped;

  const onFindAndConnect = async () => {
    const bluetooth = navigator.bluetooth;
    if (!bluetooth) {
      setBleStatus(error('Web Bluetooth is not available on this browser.'));
      return;
    }
    setShowTroubleshooting(false);
    setBleStatus(info('Searching for glasses...'));
    try {
      const device = await bluetooth.requestDevice({
        filters: DEVICE_NAME_PREFIXES.map((namePrefix) => ({ namePrefix })),
        optionalServices: [OTA_SERVICE_UUID],
      });
      clearLinkTimers();
      forgetListenedDevice();
      device.addEventListener('gattserverdisconnected', onLinkDropped);
      listenedDeviceRef.current = device;
      setBleDevice(device);
      setConnecting(true);
      setBleStatus(info(`Found ${device.name}. Connecting...`));
      if (!device.gatt) throw new Error('GATT server not available on this device.');
      const server = await device.gatt.connect();
      setBleStatus(info('Connection successful. Initializing services...'));
      settleTimerRef.current = setTimeout(() => {
        settleTimerRef.current = null;
        setGattServer(server);
        setConnecting(false);
        setBleStatus(success('Ready to proceed. Click Begin Upgrade.'));
      }, CONNECT_SETTLE_MS);
    } catch (reason) {
      console.error('Bluetooth connection error:', reason);
      setConnecting(false);
      setBleStatus(error(`Connection Error: ${failureMessage(reason)}. Please ensure your glasses are in pairing mode and no other devices are connected.`));
      setShowTroubleshooting(true);
    }
  };

  // Stable for the page's life, so a second "Begin Upgrade" on the same
  // characteristic does not add a second listener.
  const onCredentialsNotification = useCallback((event) => {
    const value = event?.target?.value;
    if (!value) return;
    const outcome = parseWifiCredentials(decodeNotificationText(value));
    if (outcome.kind === 'ignored') return;
    if (outcome.kind === 'invalid') {
      setBleStatus(error('Failed to parse WiFi credentials from device.'));
      return;
    }
    setGlassesWifi(outcome.info);
    setBleStatus(success('Success! WiFi credentials received.'));
    setHotspotReachable(false);
    setActiveStep(WizardStep.ConnectToGlassesWifi);
    const characteristic = event.target;
    setTimeout(() => {
      Promise.resolve().then(() => characteristic.stopNotifications()).catch(() => {});
    }, STOP_NOTIFICATIONS_DELAY_MS);
  }, []);

  const onBeginUpgrade = async () => {
    if (!gattServer) {
      setBleStatus(error('GATT Server not available.'));
      return;
    }
    setBleStatus(info('Accessing OTA service...'));
    try {
      const service = await gattServer.getPrimaryService(OTA_SERVICE_UUID);
      const notify = await service.getCharacteristic(OTA_NOTIFY_CHARACTERISTIC_UUID);
      const write = await service.getCharacteristic(OTA_WRITE_CHARACTERISTIC_UUID);
      setWriteCharacteristic(write);
      await notify.startNotifications();
      notify.addEventListener('characteristicvaluechanged', onCredentialsNotification);
      setBleStatus(info('Requesting WiFi credentials from glasses...'));
      clearTimeout(credentialsTimerRef.current);
      credentialsTimerRef.current = setTimeout(async () => {
        credentialsTimerRef.current = null;
        try {
          await write.writeValue(new Uint8Array(GET_WIFI_CREDENTIALS_COMMAND));
        } catch (reason) {
          setBleStatus(error(`Error sending OTA command: ${failureMessage(reason)}.`));
        }
      }, CREDENTIALS_REQUEST_DELAY_MS);
    } catch (reason) {
      setBleStatus(error(`Error: ${failureMessage(reason)}.`));
    }
  };

  const onCancelOta = async () => {
    if (!writeCharacteristic) {
      setBleStatus(error('Cannot cancel: No active write characteristic.'));
      return;
    }
    setBleStatus(info('Sending Cancel OTA command...'));
    try {
      await writeCharacteristic.writeValue(new Uint8Array(CANCEL_OTA_COMMAND));
      setBleStatus(success('OTA process cancelled successfully. Please restart the process.'));
      setFlashInProgress(false);
      setActiveStep(WizardStep.ConnectToDevice);
    } catch (reason) {
      setBleStatus(error(`Error cancelling OTA: ${failureMessage(reason)}`));
    }
  };

  const onFlashFirmware = async () => {
    setShowRetry(false);
    setFlashInProgress(true);
    setSendingFirmware(true);
    setFlashSucceeded(false);
    setTransferCountdown(TRANSFER_COUNTDOWN_SECONDS);
    const { ip, endpoint } = glassesWifi;
    try {
      await callBackend('flash_device', { ip, endpoint });
      setSendingFirmware(false);
      setFlashSucceeded(true);
      setFlashStatus(info('Firmware sent to glasses. Decompressing update...'));
    } catch (reason) {
      setFlashInProgress(false);
      setSendingFirmware(false);
      setFlashStatus(error(`Error: ${failureMessage(reason)}. Please check your connection and try again.`));
      setShowRetry(true);
      setTransferCountdown(0);
      // A failed upload also ends an install count that a link drop started:
      // the glasses did not get the image, so nothing is being installed.
      setInstalling(false);
      setInstallCountdown(0);
    }
  };

  const onRetryFlash = () => {
    setShowRetry(false);
    setFlashStatus(null);
    setHotspotReachable(false);
    setFlashInProgress(false);
    setActiveStep(WizardStep.ConnectToGlassesWifi);
  };

  const onFlashBack = () => {
    setHotspotReachable(false);
    setGlassesWifi((wifi) => ({ ...wifi, ip: PRIMARY_HOTSPOT_IP }));
    setActiveStep(WizardStep.ConnectToGlassesWifi);
  };

  const onStartOver = () => {
    setActiveStep(WizardStep.DownloadFirmware);
    setFinished(false);
    setFlashStatus(null);
    setShowRetry(false);
    setSendingFirmware(false);
  };

  const onWifiBack = () => {
    setPolling(false);
    setActiveStep(WizardStep.ConnectToDevice);
  };

  if (!bluetoothSupported) return <BrowserNotSupportedView />;

  const stepContents = [
    <DownloadStep
      key="download"
      firmwareUrl={firmwareUrl}
      onFirmwareUrlChange={setFirmwareUrl}
      downloading={downloading}
      downloadStatus={downloadStatus}
      onDownload={onDownloadFirmware}
    />,
    <PairStep
      key="pair"
      platform={platform}
      isMac={isMac}
      onNext={() => setActiveStep(WizardStep.ConnectToDevice)}
      onBack={() => setActiveStep(WizardStep.DownloadFirmware)}
    />,
    <ConnectStep
      key="connect"
      isMac={isMac}
      bleDevice={bleDevice}
      gattServer={gattServer}
      connecting={connecting}
      bleStatus={bleStatus}
      showTroubleshooting={showTroubleshooting}
      onFindAndConnect={onFindAndConnect}
      onDisconnect={onDeviceDisconnected}
      onBack={() => setActiveStep(WizardStep.PairWithComputer)}
      onBeginUpgrade={onBeginUpgrade}
    />,
    <WifiStep
      key="wifi"
      glassesWifi={glassesWifi}
      polling={polling}
      busy={flashInProgress || installing}
      onBack={onWifiBack}
      onCancelOta={onCancelOta}
    />,
    <FlashStep
      key="flash"
      flashInProgress={flashInProgress}
      sendingFirmware={sendingFirmware}
      transferCountdown={transferCountdown}
      installing={installing}
      installCountdown={installCountdown}
      finished={finished}
      showRetry={showRetry}
      flashStatus={flashStatus}
      onFlash={onFlashFirmware}
      onRetry={onRetryFlash}
      onBack={onFlashBack}
      onCancelOta={onCancelOta}
      onStartOver={onStartOver}
    />,
  ];

  return (
    <Container sx={{ my: 4 }}>
      <Paper sx={{ p: 4, width: '70vw', maxWidth: '960px' }}>
        <Header subtitle />
        <Divider sx={{ my: 3 }} />
        {bluetoothError && <Alert severity="error" sx={{ mb: 4 }}>{bluetoothError}</Alert>}
        <Stepper activeStep={activeStep} orientation="vertical">
          {STEP_TITLES.map((title, index) => {
            const Icon = STEP_ICONS[index];
            return (
              <Step key={title}>
                <StepLabel icon={<Icon />}>{title}</StepLabel>
                <StepContent slotProps={{ transition: { unmountOnExit: true } }}>
                  {stepContents[index]}
                </StepContent>
              </Step>
            );
          })}
        </Stepper>
      </Paper>
    </Container>
  );
}
