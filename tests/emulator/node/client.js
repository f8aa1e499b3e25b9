// An independent client against corvane-emulator: appium-ios-device has its own usbmux, lockdown (with
// the TLS session), installation_proxy, house_arrest and AFC. Usage: node client.js <udid> <bundle id>
// [<store bundle id>] (USBMUXD_SOCKET_ADDRESS names the emulator). The store bundle id names an app installed
// from the store with file sharing on: its container is refused, its Documents folder is vended. With
// `node client.js <udid> --locked` it checks a passcode-locked device instead: house_arrest does not start, AFC
// does. Prints one JSON line of what it saw; exit 0 when every check passed.
'use strict';

const assert = require('assert');
const crypto = require('crypto');
const {utilities, services} = require('appium-ios-device');

const MODE_READ = 1; // r
const MODE_WRITE = 3; // w: create, truncate

async function readAll(afc, path) {
  const handle = await afc.openFile(path, MODE_READ);
  const parts = [];
  for (;;) {
    const chunk = await afc.readFile(handle, 65536);
    if (!chunk || chunk.length === 0) {
      break;
    }
    parts.push(chunk);
  }
  await afc.closeFileHandle(handle);
  return Buffer.concat(parts);
}

async function locked(udid) {
  const seen = {};
  try {
    await services.startHouseArrestService(udid);
    seen.houseArrest = 'started';
  } catch (e) {
    seen.houseArrest = e.message;
  }
  assert.ok(seen.houseArrest.includes('PasswordProtected'), `house_arrest while locked: "${seen.houseArrest}"`);
  const media = await services.startAfcService(udid);
  seen.media = (await media.listDirectory('/')).sort();
  media.close();
  process.stdout.write(JSON.stringify(seen) + '\n');
}

async function main() {
  const [udid, bundleId, storeId] = process.argv.slice(2);
  if (bundleId === '--locked') {
    return locked(udid);
  }
  assert.ok(udid && bundleId, 'usage: node client.js <udid> <bundle id>');
  const seen = {};

  const devices = await utilities.getConnectedDevices();
  assert.ok(devices.includes(udid), `device list ${JSON.stringify(devices)} lacks ${udid}`);
  seen.devices = devices;

  const info = await utilities.getDeviceInfo(udid);
  seen.productVersion = info.ProductVersion;
  seen.productType = info.ProductType;
  seen.deviceName = await utilities.getDeviceName(udid);
  seen.osVersion = await utilities.getOSVersion(udid);
  assert.strictEqual(info.UniqueDeviceID, udid);

  const proxy = await services.startInstallationProxyService(udid);
  const userApps = await proxy.listApplications({
    applicationType: 'User',
    returnAttributes: ['CFBundleIdentifier', 'CFBundleDisplayName', 'CFBundleShortVersionString'],
  });
  const systemApps = await proxy.listApplications({applicationType: 'System'});
  proxy.close();
  assert.ok(userApps[bundleId], `user apps ${Object.keys(userApps)} lack ${bundleId}`);
  assert.ok(!systemApps[bundleId], `${bundleId} is listed as a system app`);
  seen.userApps = Object.keys(userApps).sort();
  seen.systemApps = Object.keys(systemApps).sort();
  seen.displayName = userApps[bundleId].CFBundleDisplayName;

  const houseArrest = await services.startHouseArrestService(udid);
  const afc = await houseArrest.vendContainer(bundleId);
  await afc.createDirectory('/Documents/node-check');
  const payload = crypto.randomBytes(300 * 1024);
  const handle = await afc.openFile('/Documents/node-check/save.dat', MODE_WRITE);
  for (let at = 0; at < payload.length; at += 100 * 1024) {
    await afc.writeFile(handle, payload.subarray(at, at + 100 * 1024));
  }
  await afc.closeFileHandle(handle);
  const stat = await afc.getFileInfo('/Documents/node-check/save.dat');
  assert.strictEqual(Number(stat.size), payload.length);
  assert.ok((await afc.listDirectory('/Documents/node-check')).includes('save.dat'));
  const back = await readAll(afc, '/Documents/node-check/save.dat');
  assert.ok(back.equals(payload), `read back ${back.length} bytes that differ from the ${payload.length} written`);
  seen.sha256 = crypto.createHash('sha256').update(back).digest('hex');
  await afc.deleteDirectory('/Documents/node-check');
  assert.ok(!(await afc.listDirectory('/Documents')).includes('node-check'));
  afc.close();

  let vendError = '';
  const missing = await services.startHouseArrestService(udid);
  try {
    await missing.vendContainer('com.example.not-installed');
  } catch (e) {
    vendError = e.message;
  }
  missing.close();
  assert.ok(vendError.includes('InstallationLookupFailed'), `vend of a missing app: "${vendError}"`);
  seen.vendError = vendError;

  if (storeId) {
    let storeError = '';
    const store = await services.startHouseArrestService(udid);
    try {
      await store.vendContainer(storeId);
    } catch (e) {
      storeError = e.message;
    }
    store.close();
    assert.ok(storeError.includes('InstallationLookupFailed'), `vend of a store app's container: "${storeError}"`);
    seen.storeContainerError = storeError;

    const sharing = await services.startHouseArrestService(udid);
    const documents = await sharing.vendDocuments(storeId);
    // The connection is rooted at the container, with only /Documents within reach.
    const saved = Buffer.from('shared save');
    const file = await documents.openFile('/Documents/shared.dat', MODE_WRITE);
    await documents.writeFile(file, saved);
    await documents.closeFileHandle(file);
    assert.ok((await readAll(documents, '/Documents/shared.dat')).equals(saved));
    seen.storeDocuments = (await documents.listDirectory('/Documents')).sort();
    seen.storeOutside = [];
    for (const outside of ['/', '/Library', '/tmp']) {
      try {
        await documents.listDirectory(outside);
        seen.storeOutside.push(`${outside}: listed`);
      } catch (e) {
        seen.storeOutside.push(`${outside}: refused`);
      }
    }
    await documents.deleteDirectory('/Documents/shared.dat');
    documents.close();
    assert.deepStrictEqual(seen.storeOutside, ['/: refused', '/Library: refused', '/tmp: refused']);
  }

  const media = await services.startAfcService(udid);
  seen.media = (await media.listDirectory('/')).sort();
  media.close();
  assert.ok(seen.media.includes('DCIM'));

  process.stdout.write(JSON.stringify(seen) + '\n');
}

main().then(
  () => process.exit(0),
  (e) => {
    process.stderr.write(`node client failed: ${e && e.stack ? e.stack : e}\n`);
    process.exit(1);
  },
);
