import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import Collapse from '@mui/material/Collapse';
import List from '@mui/material/List';
import ListItem from '@mui/material/ListItem';
import ListItemText from '@mui/material/ListItemText';
import Typography from '@mui/material/Typography';
import { InstructionsPanel } from '../components.jsx';
import StatusAlert from './StatusAlert.jsx';

function TroubleshootingTips({ isMac }) {
  const forget = isMac
    ? "Go to System Settings > Bluetooth, find your glasses, click the 'i' icon, and select 'Forget This Device'."
    : "Go to Settings > Bluetooth & devices, find your glasses, click the three dots, and select 'Remove device'.";
  return (
    <InstructionsPanel elevation={2} sx={{ mt: 2 }}>
      <Typography variant="h6" gutterBottom>Troubleshooting Tips</Typography>
      <Typography variant="body2" sx={{ mb: 2 }}>
        If you&apos;ve previously connected to your glasses, your computer might be holding onto an old connection.
      </Typography>
      <List dense>
        <ListItem>
          <ListItemText primary="Forget the Device:" secondary={forget} />
        </ListItem>
        <ListItem>
          <ListItemText primary="Restart Glasses:" secondary="Turn your glasses off and on again." />
        </ListItem>
        <ListItem>
          <ListItemText primary="Try Again:" secondary="Click the 'Find and Connect to Glasses' button again." />
        </ListItem>
      </List>
    </InstructionsPanel>
  );
}

export default function ConnectStep({
  isMac, bleDevice, gattServer, connecting, bleStatus, showTroubleshooting,
  onFindAndConnect, onDisconnect, onBack, onBeginUpgrade,
}) {
  const ready = Boolean(gattServer) && !connecting;
  return (
    <Box>
      <Typography>
        {isMac
          ? 'Allow the browser to connect to your glasses to retrieve WiFi credentials. You will be prompted to pair your device.'
          : 'Now, allow the browser to connect to your already-paired glasses to retrieve WiFi credentials.'}
      </Typography>
      <Box sx={{ mt: 2 }}>
        {!gattServer && (
          <Button variant="contained" onClick={onFindAndConnect} disabled={connecting}>
            {connecting ? 'Connecting...' : 'Find and Connect to Glasses'}
          </Button>
        )}
        {ready && (
          <Box sx={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', mb: 1 }}>
            <Typography>
              Connected to: <strong>{bleDevice?.name}</strong>
            </Typography>
            <Button size="small" variant="outlined" color="error" onClick={onDisconnect}>Disconnect</Button>
          </Box>
        )}
        <StatusAlert
          status={bleStatus}
          sx={{ mt: 2 }}
          icon={connecting ? <CircularProgress size={20} /> : undefined}
        />
        <Collapse in={showTroubleshooting}>
          <TroubleshootingTips isMac={isMac} />
        </Collapse>
        <Box sx={{ mt: 2 }}>
          <Button onClick={onBack} disabled={connecting}>Back</Button>
          {ready && (
            <Button variant="contained" color="primary" sx={{ ml: 1 }} onClick={onBeginUpgrade}>
              Begin Upgrade
            </Button>
          )}
        </Box>
      </Box>
    </Box>
  );
}
