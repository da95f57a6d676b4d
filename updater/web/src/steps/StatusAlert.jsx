import Alert from '@mui/material/Alert';

export default function StatusAlert({ status, sx, icon }) {
  if (!status) return null;
  return (
    <Alert severity={status.type} sx={sx} icon={icon}>
      {status.msg}
    </Alert>
  );
}
