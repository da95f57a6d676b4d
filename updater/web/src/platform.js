// "mac" wins over "windows" when a platform text names both.
export function platformFromNavigator(platformText) {
  const upper = String(platformText ?? '').toUpperCase();
  let platform = 'other';
  if (upper.includes('WIN')) platform = 'windows';
  if (upper.includes('MAC')) platform = 'mac';
  return platform;
}
