// Writes the package's copyright file: the filled static part, then a stanza
// for the npm packages bundled into the embedded page and one License
// paragraph per distinct licence text, in Debian's machine-readable format.
//   node page_copyright.mjs <static part> <licences.json> <package-lock.json> <out>
// The list is Vite's build.license output: [{name, version, identifier, text}].
// The folders named in Files come from the lock (every copy of a package at
// that version). A package without a licence, a licence text or a copyright
// line fails the build: its notice would be missing from the package.
import { readFileSync, writeFileSync } from 'node:fs';

const [staticPart, listFile, lockFile, out] = process.argv.slice(2);
if (!out) {
  console.error('usage: node page_copyright.mjs <static part> <licences.json> <package-lock.json> <out>');
  process.exit(2);
}

function fail(message) {
  console.error(`page_copyright: ${message}`);
  process.exit(1);
}

const packages = JSON.parse(readFileSync(listFile, 'utf8'));
const lock = JSON.parse(readFileSync(lockFile, 'utf8')).packages ?? {};

// A field's continuation lines: each indented by one blank, an empty one as " .".
function continued(lines) {
  return lines.map((line) => (line.trim() === '' ? ' .' : ` ${line.trimEnd()}`));
}

// One licence paragraph per distinct text; its short name is the SPDX
// identifier the packages give, made unique by the first package that has it
// (and that package's version, when two versions of it have texts of their own).
const texts = new Map();  // identifier and text -> {name, text}
const folders = [];
const holders = [];
const lines = [];
for (const entry of packages) {
  const label = `${entry.name} ${entry.version}`;
  if (!entry.identifier) fail(`${label} names no licence`);
  if (!entry.text) fail(`${label} has no licence file`);
  if (/\s/.test(entry.identifier)) fail(`${label}: licence "${entry.identifier}" is no single SPDX identifier`);
  const key = `${entry.identifier}\n${entry.text}`;
  if (!texts.has(key)) {
    let name = `${entry.identifier}~${entry.name.replace(/^@/, '').replace(/\//g, '-')}`;
    if ([...texts.values()].some((licence) => licence.name === name)) name += `-${entry.version}`;
    texts.set(key, { name, text: entry.text });
  }
  const found = Object.entries(lock)
    .filter(([path, data]) => path.endsWith(`node_modules/${entry.name}`) && data.version === entry.version)
    .map(([path]) => `updater/web/${path}/*`);
  if (found.length === 0) fail(`${label} is not in package-lock.json`);
  folders.push(...found);
  // "Copyright (c) …", "Copyright 2013 …", "Copyright © …", wherever on the line.
  const notices = entry.text
    .split('\n')
    .filter((line) => /\bcopyright\s+(\(c\)|©|\d)/i.test(line))
    .map((line) => line.trim());
  if (notices.length === 0) fail(`${label}: its licence text holds no copyright line`);
  for (const notice of notices) if (!holders.includes(notice)) holders.push(notice);
  lines.push(`${label} (${entry.identifier}; text: ${texts.get(key).name})`);
}

// A folder inside another one listed (a copy nested in a bundled package) is
// matched by that one's pattern already.
const patterns = [...new Set(folders)]
  .sort()
  .filter((folder, _, all) => !all.some((other) => other !== folder && folder.startsWith(other.slice(0, -1))));

let copyright = readFileSync(staticPart, 'utf8').trimEnd() + '\n';
if (packages.length > 0) {
  const names = [...texts.values()].map((licence) => licence.name);
  copyright += [
    '',
    `Files: ${patterns.join('\n ')}`,
    `Copyright: ${holders.join('\n ')}`,
    `License: ${names.join(' and ')}`,
    'Comment: The program embeds its web page, built from updater/web with these npm',
    ' packages bundled in it (name, version, licence, and the paragraph holding its',
    ' licence text):',
    ...continued(lines),
    ...[...texts.values()].flatMap((licence) => ['', `License: ${licence.name}`, ...continued(licence.text.split('\n'))]),
  ].join('\n') + '\n';
}
writeFileSync(out, copyright);
