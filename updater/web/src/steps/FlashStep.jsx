import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import LinearProgress from '@mui/material/LinearProgress';
import Alert from '@mui/material/Alert';
import Typography from '@mui/material/Typography';
import { INSTALL_COUNTDOWN_SECONDS, TRANSFER_COUNTDOWN_SECONDS } from '../constants.js';
import { ReplayIcon } from '../components.jsx';
import StatusAlert from './StatusAlert.jsx';

function CountdownRow({ remaining, total }) {
  return (
    <Box sx={{ mt: 2, display: 'flex', alignItems: 'center' }}>
      <Box sx={{ width: '100%', mr: 1 }}>
        <LinearProgress variant="determinate" value={((total - remaining) / total) * 100} />
      </Box>
      <Box sx={{ minWidth: 35 }}>
        <Typography variant="body2" color="text.secondary">{`${Math.round(remaining)}s`}</Typography>
      </Box>
    </Box>
  );
}

export default function FlashStep({
  flashInProgress, sendingFirmware, transferCountdown, installing, installCountdown, finished, showRetry,
  flashStatus, onFlash, onRetry, onBack, onCancelOta, onStartOver,
}) {
  const idle = !finished && !installing && !sendingFirmware && transferCountdown === 0;
  const busy = flashInProgress || installing;
  const showMessage = Boolean(flashStatus) && (flashInProgress || installing || finished || showRetry);
  const showProgress = (sendingFirmware || transferCountdown > 0) && !installing;
  return (
    <Box>
      {idle && (
        <Box>
          <Typography>
            The prepared firmware file will now be sent to your glasses. Ensure you are still connected to the
            glasses&apos; WiFi.
          </Typography>
          <Box sx={{ mt: 2 }}>
            {showRetry ? (
              <Button variant="contained" color="primary" startIcon={<ReplayIcon />} onClick={onRetry} disabled={busy}>
                Retry
              </Button>
            ) : (
              <Button variant="contained" color="secondary" onClick={onFlash} disabled={busy}>
                Flash Firmware
              </Button>
            )}
            <Button sx={{ ml: 1 }} onClick={onBack} disabled={busy}>Back</Button>
            <Button variant="outlined" color="warning" sx={{ ml: 1 }} onClick={onCancelOta} disabled={busy}>
              Cancel OTA
            </Button>
          </Box>
        </Box>
      )}
      {finished && (
        <Box sx={{ mt: 2 }}>
          <Button variant="contained" onClick={onStartOver}>Start Over</Button>
        </Box>
      )}
      {showMessage && <StatusAlert status={flashStatus} sx={{ mt: 2 }} />}
      {showProgress && (
        <Box sx={{ mt: 2 }}>
          <Typography variant="h6" gutterBottom>
            {sendingFirmware ? 'Sending Firmware' : 'Decompressing Update'}
          </Typography>
          <Typography>
            {sendingFirmware
              ? 'Please wait while the firmware is sent to your glasses.'
              : 'Please wait while the device applies the update. Do not unplug or turn it off.'}
          </Typography>
          <CountdownRow remaining={transferCountdown} total={TRANSFER_COUNTDOWN_SECONDS} />
          <Alert severity="info" sx={{ mt: 2 }}>
            {sendingFirmware
              ? 'The firmware is being transferred. This may take a moment.'
              : "Your glasses will display 'Upgrade package downloading'. Please wait for the file transfer to complete. Your glasses will reboot automatically once the transfer is finished."}
          </Alert>
        </Box>
      )}
      {installing && (
        <Box sx={{ mt: 2 }}>
          <Typography variant="h6" gutterBottom>Installing Update</Typography>
          <Typography>
            The glasses have rebooted and are now installing the update internally. Please keep them powered on.
          </Typography>
          <CountdownRow remaining={installCountdown} total={INSTALL_COUNTDOWN_SECONDS} />
          <Alert severity="info" sx={{ mt: 2 }}>
            The update is complete when the glasses automatically turn back on. If they haven&apos;t rebooted after 10
            minutes, please contact support.
          </Alert>
        </Box>
      )}
    </Box>
  );
}
