import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import Typography from '@mui/material/Typography';
import { CredentialsBox } from '../components.jsx';

export default function WifiStep({ glassesWifi, polling, busy, onBack, onCancelOta }) {
  return (
    <Box>
      <Typography>
        Connect your computer to the glasses&apos; WiFi hotspot. It may take up to 30 seconds for the network to appear
        in your list of available networks. You may need to click a link to change to password entry.
      </Typography>
      <CredentialsBox>
        <Typography>
          <strong>Network Name (SSID):</strong> <span className="monospace">{glassesWifi.ssid}</span>
        </Typography>
        <Typography>
          <strong>Password:</strong> <span className="monospace">{glassesWifi.password}</span>
        </Typography>
      </CredentialsBox>
      {polling && (
        <Box sx={{ mt: 2, display: 'flex', alignItems: 'center' }}>
          <CircularProgress size={24} sx={{ mr: 2 }} />
          <Typography>Waiting for connection...</Typography>
        </Box>
      )}
      <Box sx={{ mt: 2 }}>
        <Button onClick={onBack} disabled={busy}>Back</Button>
        <Button variant="outlined" color="warning" sx={{ ml: 1 }} onClick={onCancelOta} disabled={busy}>
          Cancel OTA
        </Button>
      </Box>
    </Box>
  );
}
