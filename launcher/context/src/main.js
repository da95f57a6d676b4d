// The update page: shows what the native update check reports through
// "update-status" events, and hides its own window when asked to.

const EVENT_NAME = 'update-status';
const HIDE_AFTER_UP_TO_DATE_MS = 3000;

const ipc = window.__KALO_IPC__;

const titleText = document.getElementById('title-text');
const statusText = document.getElementById('status-text');
const progressContainer = document.getElementById('progress-container');
const progressBar = document.getElementById('progress-bar');
const versionText = document.getElementById('version-text');
const closeButton = document.getElementById('close-btn');

function hideWindow() {
  return ipc.currentWindow().hide();
}

// Texts always go in as text, never as markup: messages come from the network.
function updateStatus(message, progress = null) {
  statusText.textContent = message;
  if (progress !== null && progress !== undefined) {
    progressBar.style.width = `${progress}%`;
  }
}

// The hide that an "uptodate" event asked for, while it waits.
let pendingHide = null;

function cancelPendingHide() {
  if (pendingHide !== null) {
    clearTimeout(pendingHide);
    pendingHide = null;
  }
}

function showButton(label) {
  progressContainer.classList.add('hidden');
  closeButton.textContent = label;
  closeButton.classList.remove('hidden');
}

function onUpdateStatus(event) {
  const payload = event.payload || {};
  console.log('Update status:', payload);

  // Progress events keep whatever the event before them did to the button.
  if (payload.status !== 'downloading') {
    closeButton.classList.add('hidden');
    progressContainer.classList.remove('hidden');
  }
  // A failure marks the bar; whatever comes next is a new attempt and gets the
  // normal colour back, so a red bar is never seen growing.
  if (payload.status !== 'error') {
    progressBar.classList.remove('failed');
  }

  // A new check or a release on its way keeps the window: a hide still waiting
  // from an earlier "uptodate" would otherwise hide it in the middle of it.
  if (payload.status === 'checking' || payload.status === 'available') {
    cancelPendingHide();
  }
  // The version line belongs to the release being fetched; any other status
  // clears it, so it never stands over a later result.
  if (payload.status !== 'available' && payload.status !== 'downloading') {
    versionText.textContent = '';
  }

  switch (payload.status) {
    case 'checking':
      titleText.textContent = 'Checking for Updates...';
      updateStatus('Connecting to server...', 0);
      break;
    case 'available':
      titleText.textContent = 'Update Available';
      updateStatus('Downloading update...', 0);
      versionText.textContent = `New version: ${payload.version}`;
      break;
    case 'downloading':
      titleText.textContent = 'Update Available';
      updateStatus(`Downloading... ${payload.progress}%`, payload.progress);
      break;
    case 'installing':
      titleText.textContent = 'Installing Update';
      updateStatus('Restarting application...', 100);
      break;
    case 'uptodate':
      titleText.textContent = 'Up to Date';
      updateStatus('You are using the latest version.', 100);
      showButton('OK');
      cancelPendingHide();
      pendingHide = setTimeout(() => {
        pendingHide = null;
        hideWindow().catch(() => {});
      }, HIDE_AFTER_UP_TO_DATE_MS);
      break;
    case 'error':
      titleText.textContent = 'Update Failed';
      updateStatus(payload.message || 'Unknown error', 0);
      progressBar.classList.add('failed');
      showButton('Close');
      break;
    default:
      break;
  }
}

closeButton.addEventListener('click', (event) => {
  event.stopPropagation();
  hideWindow().catch((error) => {
    console.error('Error hiding window:', error);
  });
});

if (ipc) {
  ipc.listen(EVENT_NAME, onUpdateStatus).catch((error) => {
    console.error(`Cannot listen to ${EVENT_NAME}:`, error);
  });
} else {
  console.error('The shell interface is missing; update events cannot reach this page.');
}
