import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import List from '@mui/material/List';
import ListItem from '@mui/material/ListItem';
import ListItemIcon from '@mui/material/ListItemIcon';
import ListItemText from '@mui/material/ListItemText';
import Typography from '@mui/material/Typography';
import {
  AddIcon, BluetoothIcon, CheckCircleIcon, InstructionsPanel, SettingsIcon,
} from '../components.jsx';

function WindowsPairingInstructions() {
  return (
    <InstructionsPanel elevation={2}>
      <Typography variant="h6" gutterBottom>Windows Pairing Instructions</Typography>
      <List>
        <ListItem>
          <ListItemIcon><SettingsIcon /></ListItemIcon>
          <ListItemText>
            Press <strong>Win + A</strong> to open Quick Settings, then click the arrow next to the Bluetooth icon.
            Alternatively, open <strong>Settings</strong> &gt; <strong>Bluetooth &amp; devices</strong>.
          </ListItemText>
        </ListItem>
        <ListItem>
          <ListItemIcon><AddIcon /></ListItemIcon>
          <ListItemText>
            Click <strong>Add device</strong> and then select <strong>Bluetooth</strong>.
          </ListItemText>
        </ListItem>
        <ListItem>
          <ListItemIcon><BluetoothIcon /></ListItemIcon>
          <ListItemText>Choose your glasses (e.g., `GLASSES-1234`) from the list to pair.</ListItemText>
        </ListItem>
        <ListItem>
          <ListItemIcon><CheckCircleIcon /></ListItemIcon>
          <ListItemText>Once paired, click the button below.</ListItemText>
        </ListItem>
      </List>
    </InstructionsPanel>
  );
}

export default function PairStep({ platform, isMac, onNext, onBack }) {
  return (
    <Box>
      <Alert severity="info" sx={{ mb: 2 }}>
        <strong>Important:</strong> Please disable Bluetooth on your mobile phone to prevent the glasses from
        connecting to it accidentally. Once disabled, restart your glasses.
      </Alert>
      {!isMac && (
        <>
          <Typography>
            Once the glasses restart, pair them with your computer using the system&apos;s Bluetooth settings.
          </Typography>
          {platform === 'windows' && <WindowsPairingInstructions />}
        </>
      )}
      <Box sx={{ mt: 2 }}>
        <Button variant="contained" onClick={onNext}>
          {isMac ? 'I have done this' : 'I have Paired My Device'}
        </Button>
        <Button sx={{ ml: 1 }} onClick={onBack}>Back</Button>
      </Box>
    </Box>
  );
}
