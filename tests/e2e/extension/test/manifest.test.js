// The manifest is what Chromium loads and what the installation is told: its key gives the id in
// EXTENSION_ID, and every file it names is in the extension. Run: node --test tests/e2e/extension/test/
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");

// The folder to check: the staged copy when given, else the source folder.
const folder = process.env.QV_E2E_EXTENSION_DIR || path.join(__dirname, "..");
const manifest = JSON.parse(fs.readFileSync(path.join(folder, "manifest.json"), "utf8"));

function idOfKey(base64Der) {
  const digest = crypto.createHash("sha256").update(Buffer.from(base64Der, "base64")).digest("hex");
  return [...digest.slice(0, 32)].map((digit) => String.fromCharCode(97 + parseInt(digit, 16))).join("");
}

test("the key's id is the one in EXTENSION_ID", () => {
  const id = fs.readFileSync(path.join(folder, "EXTENSION_ID"), "utf8");
  assert.match(id, /^[a-p]{32}\n?$/);
  assert.equal(idOfKey(manifest.key), id.trim());
});

test("the key is an RSA public key of 2048 bits and nothing private is in the folder", () => {
  const key = crypto.createPublicKey({ key: Buffer.from(manifest.key, "base64"), format: "der", type: "spki" });
  assert.equal(key.asymmetricKeyType, "rsa");
  assert.equal(key.asymmetricKeyDetails.modulusLength, 2048);
  for (const name of fs.readdirSync(folder)) {
    if (!fs.statSync(path.join(folder, name)).isFile()) continue;
    assert.doesNotMatch(fs.readFileSync(path.join(folder, name), "latin1"), /PRIVATE KEY/, name);
  }
});

test("a Manifest V3 service worker with native messaging and the files it names", () => {
  assert.equal(manifest.manifest_version, 3);
  assert.ok(manifest.permissions.includes("nativeMessaging"));
  const files = [manifest.background.service_worker];
  for (const script of manifest.content_scripts) files.push(...script.js);
  for (const file of files) assert.ok(fs.existsSync(path.join(folder, file)), file);
  const worker = fs.readFileSync(path.join(folder, manifest.background.service_worker), "utf8");
  for (const imported of worker.matchAll(/importScripts\(([^)]*)\)/g)) {
    for (const name of imported[1].matchAll(/"([^"]+)"/g)) assert.ok(fs.existsSync(path.join(folder, name[1])), name[1]);
  }
});

test("the field-value password is kept in one file only", () => {
  const { FIELD_VALUE_PASSWORD } = require(path.join(folder, "obfuscation.js"));
  const holders = fs.readdirSync(folder).filter((name) => name.endsWith(".js") &&
    fs.readFileSync(path.join(folder, name), "utf8").includes(FIELD_VALUE_PASSWORD));
  assert.deepEqual(holders, ["obfuscation.js"]);
});

test("the staged copy has the toolbar's style sheets and images", { skip: !process.env.QV_E2E_EXTENSION_DIR }, () => {
  for (const name of ["zrtoolbarbase.css", "zrtoolbarbase_rtl.css", "zrtoolbar_logo.svg", "zrtoolbar_close.svg"]) {
    assert.ok(fs.existsSync(path.join(folder, name)), name);
  }
});
