import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import CircularProgress from '@mui/material/CircularProgress';
import TextField from '@mui/material/TextField';
import Typography from '@mui/material/Typography';
import { DownloadIcon } from '../components.jsx';
import StatusAlert from './StatusAlert.jsx';

export default function DownloadStep({ firmwareUrl, onFirmwareUrlChange, downloading, downloadStatus, onDownload }) {
  return (
    <Box>
      <Typography>The firmware will be downloaded and prepared for the update.</Typography>
      <TextField
        fullWidth
        variant="outlined"
        label="Firmware URL"
        margin="normal"
        value={firmwareUrl}
        onChange={(event) => onFirmwareUrlChange(event.target.value)}
      />
      <Box sx={{ mt: 2 }}>
        <Button
          variant="contained"
          onClick={onDownload}
          disabled={downloading}
          startIcon={downloading ? <CircularProgress size={20} /> : <DownloadIcon />}
        >
          {downloading ? 'Downloading...' : 'Download'}
        </Button>
      </Box>
      <StatusAlert status={downloadStatus} sx={{ mt: 2 }} />
    </Box>
  );
}
