import { styled } from '@mui/material/styles';
import Box from '@mui/material/Box';
import Paper from '@mui/material/Paper';

export { default as DownloadIcon } from '@mui/icons-material/Download';
export { default as UsbIcon } from '@mui/icons-material/Usb';
export { default as BluetoothIcon } from '@mui/icons-material/Bluetooth';
export { default as WifiIcon } from '@mui/icons-material/Wifi';
export { default as CloudUploadIcon } from '@mui/icons-material/CloudUpload';
export { default as SettingsIcon } from '@mui/icons-material/Settings';
export { default as AddIcon } from '@mui/icons-material/Add';
export { default as CheckCircleIcon } from '@mui/icons-material/CheckCircle';
export { default as ReplayIcon } from '@mui/icons-material/Replay';

export const InstructionsPanel = styled(Paper)(({ theme }) => ({
  padding: theme.spacing(2),
  marginTop: theme.spacing(2),
  backgroundColor: theme.palette.grey[50],
}));

export const CredentialsBox = styled(Box)(({ theme }) => ({
  backgroundColor: theme.palette.grey[100],
  border: `1px solid ${theme.palette.grey[300]}`,
  padding: theme.spacing(2),
  borderRadius: theme.shape.borderRadius,
  margin: theme.spacing(2, 0),
}));
