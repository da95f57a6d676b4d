import { expect, it } from 'vitest';
import { platformFromNavigator } from './platform.js';

it.each([
  ['MacIntel', 'mac'],
  ['Win32', 'windows'],
  ['Linux x86_64', 'other'],
  ['darwin-win-mac', 'mac'],
  ['', 'other'],
])('platform text %j gives %s', (text, platform) => {
  expect(platformFromNavigator(text)).toBe(platform);
});
