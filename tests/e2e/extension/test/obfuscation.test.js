// The extension's field-value obfuscation against the module's known answer, and its own round
// trips, line breaks and refusals. Run: node --test tests/e2e/extension/test/
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const { FIELD_VALUE_PASSWORD, obfuscate, deobfuscate, isPassword } = require(path.join(__dirname, "..", "obfuscation.js"));

const COUNTING_SALT = Uint8Array.from({ length: 16 }, (_, i) => i);
// ObfuscationHelper's known answer: salt 00..0F, "pässwörd", the default password.
const KNOWN_ANSWER = "AAECAwQFBgcICQoLDA0ODyQOOyulyXhrIoptmq5blgpd55UQuc+4QFv5xA==";

function blobOf(text) {
  return Buffer.from(text.replace(/\r\n/g, ""), "base64");
}
function textOf(blob) {
  const plain = Buffer.from(blob).toString("base64");
  return plain.replace(/(.{76})/g, "$1\r\n");
}

test("the module's known answer is produced and read back", async () => {
  assert.equal(await obfuscate("p\u00e4ssw\u00f6rd", FIELD_VALUE_PASSWORD, COUNTING_SALT), KNOWN_ANSWER);
  assert.equal(await deobfuscate(KNOWN_ANSWER), "p\u00e4ssw\u00f6rd");
});

test("text lengths and line breaks follow the module's form", async () => {
  // characters -> text length, ends with "\r\n"
  const cases = [[1, 48, false], [21, 72, false], [22, 78, true], [23, 78, true], [24, 78, true], [25, 82, false],
                 [200, 0, null]];
  for (const [characters, length, endsWithBreak] of cases) {
    const value = "x".repeat(characters);
    const first = await obfuscate(value);
    const second = await obfuscate(value);
    if (length) assert.equal(first.length, length, `${characters} characters`);
    if (endsWithBreak !== null) assert.equal(first.endsWith("\r\n"), endsWithBreak, `${characters} characters`);
    for (const line of first.split("\r\n").slice(0, -1)) assert.equal(line.length, 76);
    assert.notEqual(first, second, "every value has its own salt");
    assert.equal(await deobfuscate(first), value);
    assert.equal(await deobfuscate(second), value);
  }
});

test("values of every kind come back unchanged", async () => {
  const values = ["a", "user@example.com", "p\u00e4ss w\u00f6rd \u{1F511} \u65e5\u672c", "line\nbreak\ttab",
                  "\"quoted\" \\ / <html>", "y".repeat(5000)];
  for (const value of values) assert.equal(await deobfuscate(await obfuscate(value)), value);
});

test("every changed byte, a longer or a shorter blob is refused", async () => {
  const blob = blobOf(await obfuscate("secret"));
  assert.equal(blob.length, 32 + 7);
  for (let i = 0; i < blob.length; i++) {
    const changed = Buffer.from(blob);
    changed[i] ^= 0x01;
    assert.equal(await deobfuscate(textOf(changed)), null, `byte ${i}`);
  }
  assert.equal(await deobfuscate(textOf(Buffer.concat([blob, Buffer.from([0])]))), null);
  assert.equal(await deobfuscate(textOf(blob.subarray(0, blob.length - 1))), null);
});

test("texts that are no obfuscated value are refused", async () => {
  for (const text of ["", "not base64 at all!", "AAECAwQFBgcICQoLDA0ODwABAgMEBQYHCAkKCwwNDg8=",
                      KNOWN_ANSWER.slice(0, -3), null, 42]) {
    assert.equal(await deobfuscate(text), null, String(text));
  }
});

test("another password neither reads nor is read", async () => {
  const other = "A".repeat(49);
  assert.ok(isPassword(other));
  assert.equal(await deobfuscate(KNOWN_ANSWER, other), null);
  assert.equal(await deobfuscate(await obfuscate("value", other)), null);
  assert.equal(await deobfuscate(await obfuscate("value", other), other), "value");
});

test("empty values and bad passwords are refused", async () => {
  await assert.rejects(obfuscate(""));
  await assert.rejects(obfuscate("v", "short"));
  await assert.rejects(obfuscate("v", "\u00e4".repeat(49)));
  await assert.rejects(obfuscate("v", FIELD_VALUE_PASSWORD, new Uint8Array(8)));
});
